// The few rtnetlink requests the TUN device needs, over libmnl: bring a link up with an MTU,
// give it addresses, put routes into a table of its own and policy rules in front of it, find
// the default route of the main table, and remove all of that again. Every call opens its own
// socket and waits for the kernel's answer; they run on the caller's thread (the listener's
// start and stop), never on an I/O thread's data path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/iface/iface.h"

namespace zelk::tun::netlink {

using Prefix = iface::Prefix;

Result<int> LinkIndex(const std::string& name);
Result<void> LinkUp(int index, uint32_t mtu);
Result<void> AddAddress(int index, const Prefix& prefix);

// A route of `prefix` out of the link, in `table`.
Result<void> AddRoute(int table, const Prefix& prefix, int index);
// Removes every route of the family in the table.
Result<void> FlushTable(int table, bool v6);

struct Rule {
  bool v6 = false;
  uint32_t priority = 0;
  uint32_t table = 0;
  // Refuses the packet with "network unreachable" instead of looking up a table.
  bool unreachable = false;
  // Only for destinations in this prefix (when Bits > 0 or the address is set).
  bool hasDst = false;
  Prefix dst;
  // Ignores routes of this prefix length or shorter (the main table's default route).
  int suppressPrefixLength = -1;
  // Selectors left out when zero or empty: packet mark (whole-word match), owning user range,
  // source and destination port ranges, incoming interface ("lo": this machine's own traffic).
  uint32_t fwmark = 0;
  bool hasUid = false;
  uint32_t uidStart = 0, uidEnd = 0;
  bool hasSport = false, hasDport = false;
  uint16_t sportStart = 0, sportEnd = 0, dportStart = 0, dportEnd = 0;
  std::string iifName;
};
Result<void> AddRule(const Rule& rule);
// Removes the rules of the family that look up `table`, and those in the priority range
// [first, last] that look up the main table or refuse the packet: the rules a TUN device of
// these settings leaves.
Result<int> DeleteRules(bool v6, uint32_t table, uint32_t first, uint32_t last);
// The rules of the family, for tests: (priority, table).
Result<std::vector<std::pair<uint32_t, uint32_t>>> ListRules(bool v6);

// The interface of the main table's default route with the lowest metric; 0 when none.
Result<int> DefaultRouteInterface(bool v6);

}  // namespace zelk::tun::netlink
