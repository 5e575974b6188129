// The dial strategies over a resolved address list: one address after the other, all at once,
// and the dual-stack race of the two families with a 300 ms fallback tick. Attempts that lose
// are not cancelled: they run to their end and close what they got.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::dialer {

// The per-address dial, owning everything it needs (it may outlive the call that made it).
using AddrDialFn = std::function<netio::Task<Result<netio::ConnPtr>>(netio::IPAddr)>;
using Strategy = netio::Task<Result<netio::ConnPtr>> (*)(std::vector<netio::IPAddr>, AddrDialFn);

inline constexpr auto kFallbackTick = std::chrono::milliseconds(300);

// "no ip address" for an empty list.
Error ErrNoIPAddress();
// One error whose text is the members' texts on separate lines.
Error JoinErrors(std::vector<Error> errs);

netio::Task<Result<netio::ConnPtr>> serialDialContext(std::vector<netio::IPAddr> ips, AddrDialFn dial);
netio::Task<Result<netio::ConnPtr>> parallelDialContext(std::vector<netio::IPAddr> ips, AddrDialFn dial);
// prefer 4 or 6 makes that family primary; 0 makes both primary.
netio::Task<Result<netio::ConnPtr>> dualStackDialContext(Strategy strategy, std::vector<netio::IPAddr> ips,
                                                         AddrDialFn dial, int prefer);

}  // namespace zelk::dialer
