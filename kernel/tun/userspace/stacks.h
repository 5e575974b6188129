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

// What the stack of that name asks of the device it will run on, before the device opens.
// The system and mixed stacks hand every packet back to the kernel, so they read one queue
// per core (a multi-queue device) and take TCP super-packets (the virtio-net header, with
// segmentation and checksums left to the kernel) whatever `GSO` says; lwIP is one thread
// with its own segment size, so the user-space stack reads one queue and keeps `GSO`.
void PrepareDevice(const std::string& name, DeviceOptions& options);

}  // namespace zelk::tun::userspace
