// REJECT, REJECT-DROP, PASS, PASS-RULE and proxies of type "reject": outbounds that refuse a
// connection without touching the network. Their dials succeed at once with a connection that
// carries nothing: a stream that has ended (or, for REJECT-DROP, stays silent for the relay's
// pooled read for 60 seconds first) and a packet connection that swallows what is written.
#pragma once

#include <chrono>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/common/net/packet/packet.h"

namespace zelk::outbound {

inline constexpr Duration kDropTime = std::chrono::seconds(60);

struct RejectOption : BasicOption {
  std::string Name;
  static constexpr std::string_view kTypeName = "RejectOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BasicOption>(), structure::Field("name", &RejectOption::Name));
};

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  // A destination without an IP gets 0.0.0.0; nothing is resolved.
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;

 private:
  bool drop_;
};

std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
// A configured reject proxy: only the name is taken (not even the provider's).
std::shared_ptr<Reject> NewRejectWithOption(RejectOption option);

// The refused connections. Every call makes a new one.
netio::ConnPtr NewNopConn();
netio::ConnPtr NewDropConn(Duration wait = kDropTime);
packet::EnhancePacketConnPtr NewNopPacketConn();

}  // namespace zelk::outbound
