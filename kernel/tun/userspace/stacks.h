// The TUN stacks by name. "gvisor" is the user-space stack: lwIP (from the system's package)
// terminates TCP and UDP for any destination, fed directly through its transport input
// functions, so the device needs no address per destination; ICMP echoes are answered from
// the packets. lwIP keeps global state, so one user-space stack (or mixed stack) runs per
// process at a time. "mixed" is the system stack's TCP with UDP through lwIP.
#pragma once

#include <memory>
#include <string>

#include "kernel/tun/stack.h"

namespace zelk::tun::userspace {

Result<std::unique_ptr<Stack>> NewGvisorStack(StackOptions options);
Result<std::unique_ptr<Stack>> NewMixedStack(StackOptions options);
// "system", "gvisor" or "mixed"; any other name fails.
Result<std::unique_ptr<Stack>> NewStack(const std::string& name, StackOptions options);

}  // namespace zelk::tun::userspace
