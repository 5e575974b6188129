#include "kernel/tun/userspace/stacks.h"

namespace zelk::tun::userspace {

Result<std::unique_ptr<Stack>> NewStack(const std::string& name, StackOptions options) {
  if (name == "system") return NewSystemStack(std::move(options));
  if (name == "gvisor") return NewGvisorStack(std::move(options));
  if (name == "mixed") return NewMixedStack(std::move(options));
  return Failf("unknown stack: {}", name);
}

void PrepareDevice(const std::string& name, DeviceOptions& options) {
  if (name != "system" && name != "mixed") return;
  options.GSO = true;
  options.Queues = QueuesPerCore();
}

}  // namespace zelk::tun::userspace
