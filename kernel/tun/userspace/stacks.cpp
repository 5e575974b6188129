#include "kernel/tun/userspace/stacks.h"

namespace zelk::tun::userspace {

Result<std::unique_ptr<Stack>> NewStack(const std::string& name, StackOptions options) {
  if (name == "system") return NewSystemStack(std::move(options));
  if (name == "gvisor") return NewGvisorStack(std::move(options));
  if (name == "mixed") return NewMixedStack(std::move(options));
  return Failf("unknown stack: {}", name);
}

}  // namespace zelk::tun::userspace
