// DIRECT, COMPATIBLE and proxies of type "direct": the outbound that connects to the
// destination itself through the kernel's dialer. COMPATIBLE (the member of groups that have
// none of their own) differs from DIRECT only in name and kind. Each carries a loopback
// detector (unless DISABLE_LOOPBACK_DETECTOR is set) and refuses to dial for a connection that
// came from one of its own sockets.
#pragma once

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/component/loopback/detector.h"

namespace zelk::outbound {

struct DirectOption : BasicOption {
  std::string Name;
  static constexpr std::string_view kTypeName = "DirectOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BasicOption>(), structure::Field("name", &DirectOption::Name));
};

class Direct final : public Base {
 public:
  Direct(BaseOption opt, std::shared_ptr<loopback::Detector> loopBack)
      : Base(std::move(opt)), loop_back_(std::move(loopBack)) {}

  // A TCP connection to the metadata's RemoteAddress, names resolved by the direct resolver.
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // An unconnected UDP socket, after ResolveUDP.
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  // Resolves the host with the direct resolver when there is no IP yet, and also when the
  // direct resolver is not the main one, so DIRECT's UDP follows the direct name servers.
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
  // The tunnel's DNS dialer hands DIRECT an IP destination.
  bool IsL3Protocol(const api::Metadata&) override { return true; }

  // nullptr while loopback detection is off.
  const std::shared_ptr<loopback::Detector>& LoopBack() const { return loop_back_; }

 private:
  std::shared_ptr<loopback::Detector> loop_back_;
};

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
// `dialer-proxy` is accepted and has no effect: DIRECT never dials through another proxy.
std::shared_ptr<Direct> NewDirectWithOption(DirectOption option);

}  // namespace zelk::outbound
