#include "kernel/tunnel/services.h"

#include <random>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/thread_engine.h"

namespace zelk::tunnel {

std::optional<netio::IPAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return std::nullopt;
  if (IPs.size() == 1) return IPs.front();
  auto& gen = utils::ThreadEngine<std::mt19937_64>([] { return std::random_device{}(); });
  std::uniform_int_distribution<size_t> pick(0, IPs.size() - 1);
  return IPs[pick(gen)];
}

Error ErrIPNotFound() { return Error("couldn't find ip", ErrorKind::kNotFound); }
Error ErrIPVersion() { return Error("ip version error"); }
Error ErrIPv6Disabled() { return Error("ipv6 disabled"); }
Error ErrRejectLoopback() { return Error("reject loopback connection"); }

ProcessFinder SystemProcessFinder() {
  return [](std::string network, api::IP srcIP, uint16_t srcPort) -> netio::Task<Result<process::ProcessOwner>> {
    auto lookup = [network = std::move(network), srcIP, srcPort] {
      return process::FindProcessName(network, srcIP, srcPort);
    };
    co_return co_await RunBlocking(std::move(lookup));
  };
}

}  // namespace zelk::tunnel
