// The outbound of type "dns": the client's DNS traffic is answered by the kernel's own DNS
// service instead of being forwarded. TCP queries go through an in-memory pipe to the stream
// relay; each UDP query is answered on a task of its own into a one-answer queue.
#pragma once

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"

namespace zelk::outbound {

struct DnsOption : BasicOption {
  std::string Name;
  static constexpr std::string_view kTypeName = "DnsOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BasicOption>(), structure::Field("name", &DnsOption::Name));
};

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}

  // Never fails; the context and the metadata are not used.
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // Never fails.
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  // A destination without an IP gets 127.0.0.2.
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
};

std::shared_ptr<Dns> NewDnsWithOption(DnsOption option);

// Queries longer than this are dropped; answers are cut to it.
inline constexpr size_t kMaxDnsPacket = 2048;

}  // namespace zelk::outbound
