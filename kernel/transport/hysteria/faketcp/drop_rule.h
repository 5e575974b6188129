// The firewall rule that keeps the kernel's own segments of a fake-TCP connection inside the
// host: those segments leave with TTL (hop limit) 1, and the rule drops exactly those in the
// "filter" table's OUTPUT chain of iptables (ip6tables for IPv6). A rule we added is removed
// when its last holder in this process lets it go, and also when this process dies without
// doing so (killed): a small keeper process holds one end of a pipe from us and removes the
// rule when the pipe ends without our word that we removed it ourselves. A rule that was
// there before us is left alone. Adding and removing run the tools and block: call them from
// the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/common/netio/addr.h"

namespace zelk::hysteria::faketcp {

struct DropRule {
  bool v6 = false;
  std::vector<std::string> match;  // the rule after "-A OUTPUT"
};

// The client's: TTL-1 segments to the server's address and port.
DropRule ClientDropRule(const netio::IPAddr& server, uint16_t port);
// The server's: TTL-1 segments from its port (and its address unless it listens on all).
DropRule ServerDropRule(const netio::IPAddr& local, uint16_t port);

class RuleHold;
// Our share of the rule: the rule is in the chain while a share lives (added when no share
// existed and the chain lacked it). Failures (no tool, no permission) give a share that holds
// nothing: the connection then works without the rule.
std::shared_ptr<RuleHold> HoldDropRule(const DropRule& rule);

// Whether the rule is in the chain now (the tool's check).
bool DropRulePresent(const DropRule& rule);

}  // namespace zelk::hysteria::faketcp
