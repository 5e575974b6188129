// The TUN stacks by name. "gvisor" is the user-space stack: the kernel's own TCP/IP stack
// (kernel/tun/netstack) terminates TCP and UDP for any destination, so the device needs no
// address per destination; ICMP echoes are answered from the packets. Any number of them may
// run in a process. "mixed" is the system stack's TCP with UDP through the user-space stack.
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
// Every stack takes and gives TCP super-packets (the virtio-net header, with segmentation and
// checksums left to the kernel) whatever `GSO` says. The system and mixed stacks hand every
// packet back to the kernel, so they read one queue per core (a multi-queue device); the
// user-space stack reads one queue with one thread.
void PrepareDevice(const std::string& name, DeviceOptions& options);

}  // namespace zelk::tun::userspace
