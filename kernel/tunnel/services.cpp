/*
 * Supplies the tunnel's service helpers: a random address from a hosts entry, the fixed dial
 * errors, and the system's owner-process lookup wrapped as a coroutine.
 */
#include "kernel/tunnel/services.h"

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/random.h"

namespace zelk::tunnel {

std::optional<netio::IPAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return std::nullopt;
  if (IPs.size() == 1) return IPs.front();
  return IPs[utils::FastRandomBelow(IPs.size())];
}

Error ErrIPNotFound() { return Error("couldn't find ip", ErrorKind::kNotFound); }
Error ErrIPVersion() { return Error("ip version error"); }
Error ErrIPv6Disabled() { return Error("ipv6 disabled"); }
Error ErrRejectLoopback() { return Error("reject loopback connection"); }

ProcessFinder SystemProcessFinder() {
  return [](std::string network, api::IP srcIP, uint16_t srcPort,
            std::vector<process::PeerAddr> peers) -> netio::Task<Result<process::ProcessOwner>> {
    // The closure owns its arguments because it runs on the blocking pool, which keeps a slow
    // lookup from holding up the thread that awaits it.
    auto lookup = [network = std::move(network), srcIP, srcPort, peers = std::move(peers)] {
      return process::FindProcessName(network, srcIP, srcPort, peers);
    };
    co_return co_await RunBlocking(std::move(lookup));
  };
}

}  // namespace zelk::tunnel
