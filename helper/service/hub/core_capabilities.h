// The capabilities a managed core keeps. The helper starts the core with root as its effective
// user, which at exec would hand it every capability; the core needs only these:
//   CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE: TUN devices, routes and firewall rules,
//     transparent and marked sockets, low listener ports;
//   CAP_CHOWN: the ownership reclaim gives root-created entries of the home directory back
//     to the owner;
//   CAP_DAC_OVERRIDE: the kernel writes its files into the owner's home directory and the
//     reclaim walks it, neither of which root may do there without it;
//   CAP_SYS_PTRACE: process rules find the program behind a connection in /proc/<pid>/fd,
//     which the kernel opens to another user only with it (the owner's processes count as
//     another user's while the core's effective user is root).
// Everything else leaves the bounding set before exec, so neither the core nor anything it
// runs can regain it.
#pragma once

#include <cstdint>

namespace zelk::hub {

// Bit n stands for capability n.
uint64_t core_capability_mask();

// Drops every capability outside the mask from the bounding set, empties the ambient and
// inheritable sets and limits the permitted and effective sets to the mask. Raw system calls
// only: it runs in the forked child before exec. Returns 0 or the errno of the failed call.
int restrict_core_capabilities(uint64_t keep);

}  // namespace zelk::hub
