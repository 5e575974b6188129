/*
 * Speaks rtnetlink through libmnl to set up links, addresses, routes and policy rules, and to list
 * or remove them. The functions that do so build a message in a local buffer and pass it to Talk,
 * which opens a socket for that one request and reads until the ack or the end of the dump.
 * Removal takes two passes: a dump collects copies of the matching messages, then each copy is
 * sent back as a delete request. Apart from the sequence counter no state is shared between calls.
 */
#include "kernel/tun/netlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <libmnl/libmnl.h>

namespace zelk::tun::netlink {
namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

Result<Socket> Open() {
  Socket s(mnl_socket_open(NETLINK_ROUTE));
  if (!s) return Failf("netlink socket: {}", std::strerror(errno));
  // With MNL_SOCKET_AUTOPID the kernel picks the port id, so several sockets of one process do not
  // collide.
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return Failf("netlink bind: {}", std::strerror(errno));
  return s;
}

using Visit = std::function<void(const nlmsghdr*)>;

// Sends one request and reads the answer: the ack, or every part of a dump.
Result<void> Talk(nlmsghdr* req, const Visit& visit = {}) {
  auto s = Open();
  if (!s) return Fail(s.error());
  static std::atomic<uint32_t> seqs{1};
  // A number of its own for each request lets mnl_cb_run reject messages that do not answer it.
  const uint32_t seq = seqs.fetch_add(1);
  req->nlmsg_seq = seq;
  const uint32_t portid = mnl_socket_get_portid(s->get());
  if (mnl_socket_sendto(s->get(), req, req->nlmsg_len) < 0) return Failf("netlink send: {}", std::strerror(errno));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // libmnl handles acks, errors and the end of a dump itself, so the visitor sees only data
  // messages. For a plain request it is empty and is skipped.
  auto cb = [](const nlmsghdr* h, void* data) -> int {
    const auto* v = static_cast<const Visit*>(data);
    if (*v) (*v)(h);
    return MNL_CB_OK;
  };
  // The loop ends on an ack, an error or the end of a dump. A request therefore needs NLM_F_ACK or
  // NLM_F_DUMP; with neither, a successful one would leave the receive waiting.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s->get(), buf.data(), buf.size());
    if (n < 0) return Failf("netlink receive: {}", std::strerror(errno));
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, const_cast<Visit*>(&visit));
    // mnl_cb_run puts the code of a kernel error message into errno, so this text is the kernel's
    // reason for the refusal.
    if (r < 0) return Fail(Error(std::strerror(errno)));
    if (r == MNL_CB_STOP) return {};
  }
}

nlmsghdr* Header(char* buf, uint16_t type, uint16_t flags) {
  nlmsghdr* h = mnl_nlmsg_put_header(buf);
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  return h;
}

// The address bytes go out in network order, 4 for IPv4 and 16 for IPv6; the message's family
// field must match.
void PutAddr(nlmsghdr* h, uint16_t type, const netio::IPAddr& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    mnl_attr_put(h, type, 4, b.data());
  } else {
    auto b = a.to_v6().to_bytes();
    mnl_attr_put(h, type, 16, b.data());
  }
}

uint8_t Family(bool v6) { return v6 ? AF_INET6 : AF_INET; }

// The attributes behind a message's fixed header (libmnl's iteration macro is C-only).
template <class F>
void ForEachAttr(const nlmsghdr* h, size_t offset, F f) {
  // The cast only satisfies libmnl's non-const signatures; nothing is written through it.
  auto* nh = const_cast<nlmsghdr*>(h);
  auto* a = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(nh, offset));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nh));
  // The remaining length is taken anew at each step, and mnl_attr_ok ends the walk when no whole
  // attribute fits in it.
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

struct RuleAttrs {
  uint32_t priority = 0;
  uint32_t table = 0;
  uint8_t action = 0;
};
RuleAttrs ReadRule(const nlmsghdr* h) {
  RuleAttrs r;
  const auto* frh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(h));
  // The header's table field has 8 bits, so a table such as 2022 does not fit. FRA_TABLE carries
  // the full number and replaces this value when present.
  r.table = frh->table;
  r.action = frh->action;
  ForEachAttr(h, sizeof(fib_rule_hdr), [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case FRA_PRIORITY:
        r.priority = mnl_attr_get_u32(a);
        break;
      case FRA_TABLE:
        r.table = mnl_attr_get_u32(a);
        break;
      default:
        break;
    }
  });
  return r;
}

}  // namespace

Result<int> LinkIndex(const std::string& name) {
  const unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return Failf("link {}: {}", name, std::strerror(errno));
  return static_cast<int>(idx);
}

Result<void> LinkUp(int index, uint32_t mtu) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto* h = Header(buf.data(), RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are. An mtu
  // of 0 keeps the current MTU.
  ifi->ifi_change = IFF_UP;
  if (mtu) mnl_attr_put_u32(h, IFLA_MTU, mtu);
  return Talk(h);
}

Result<void> AddAddress(int index, const Prefix& p) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // With NLM_F_REPLACE, setting an address that is already there succeeds instead of failing as a
  // duplicate.
  auto* h = Header(buf.data(), RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = Family(p.Addr.is_v6());
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits);
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // Skips duplicate address detection, during which an IPv6 address is tentative and cannot yet be
  // bound.
  if (p.Addr.is_v6()) ifa->ifa_flags = IFA_F_NODAD;
  PutAddr(h, IFA_LOCAL, p.Addr);
  PutAddr(h, IFA_ADDRESS, p.Addr);
  return Talk(h);
}

Result<void> AddRoute(int table, const Prefix& p, int index) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto* h = Header(buf.data(), RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rtm->rtm_family = Family(p.Addr.is_v6());
  rtm->rtm_dst_len = static_cast<uint8_t>(p.Bits);
  // The real number goes into RTA_TABLE, which also holds tables above 255.
  rtm->rtm_table = RT_TABLE_UNSPEC;
  rtm->rtm_protocol = RTPROT_STATIC;
  // Link scope fits a route that names an interface and no gateway.
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(h, RTA_TABLE, static_cast<uint32_t>(table));
  if (p.Bits > 0) PutAddr(h, RTA_DST, p.Masked().Addr);
  mnl_attr_put_u32(h, RTA_OIF, static_cast<uint32_t>(index));
  return Talk(h);
}

Result<void> FlushTable(int table, bool v6) {
  // Whole messages are copied, because Talk's receive buffer is reused and gone by the time the
  // deletes are sent.
  std::vector<std::vector<char>> found;
  {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    auto* h = Header(buf.data(), RTM_GETROUTE, NLM_F_DUMP);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
    rtm->rtm_family = Family(v6);
    auto r = Talk(h, [&](const nlmsghdr* m) {
      const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      uint32_t t = rt->rtm_table;
      ForEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
        if (mnl_attr_get_type(a) == RTA_TABLE) t = mnl_attr_get_u32(a);
      });
      // The table is compared here because the request names only the family, so the dump may hold
      // routes of other tables.
      if (t == static_cast<uint32_t>(table))
        found.emplace_back(reinterpret_cast<const char*>(m), reinterpret_cast<const char*>(m) + m->nlmsg_len);
    });
    if (!r) return r;
  }
  for (auto& m : found) {
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    // A dumped route already holds the fields that identify it, so a new type and new flags turn
    // it into its own delete request.
    h->nlmsg_type = RTM_DELROUTE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    (void)Talk(h);  // a route that went with its link is already gone
  }
  return {};
}

Result<void> AddRule(const Rule& rule) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // NLM_F_EXCL makes the kernel refuse a rule identical to an existing one, so a leftover shows up
  // as an error instead of a second copy.
  auto* h = Header(buf.data(), RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  frh->family = Family(rule.v6);
  frh->action = rule.unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
  mnl_attr_put_u32(h, FRA_PRIORITY, rule.priority);
  // An unreachable rule leads to no table; DeleteRules recognises it by its action and priority
  // instead.
  if (!rule.unreachable) {
    // Table 254 fits the 8-bit field and is written in both places; 2022 leaves the field
    // unspecified and travels in FRA_TABLE alone.
    frh->table = rule.table < 256 ? static_cast<uint8_t>(rule.table) : RT_TABLE_UNSPEC;
    mnl_attr_put_u32(h, FRA_TABLE, rule.table);
  }
  // A mark of 0 means no mark condition. The full mask demands an exact match of all 32 bits.
  if (rule.fwmark != 0) {
    mnl_attr_put_u32(h, FRA_FWMARK, rule.fwmark);
    mnl_attr_put_u32(h, FRA_FWMASK, UINT32_MAX);
  }
  if (rule.hasUid) {
    fib_rule_uid_range uids{rule.uidStart, rule.uidEnd};
    mnl_attr_put(h, FRA_UID_RANGE, sizeof uids, &uids);
  }
  if (rule.hasSport) {
    fib_rule_port_range ports{rule.sportStart, rule.sportEnd};
    mnl_attr_put(h, FRA_SPORT_RANGE, sizeof ports, &ports);
  }
  if (rule.hasDport) {
    fib_rule_port_range ports{rule.dportStart, rule.dportEnd};
    mnl_attr_put(h, FRA_DPORT_RANGE, sizeof ports, &ports);
  }
  if (!rule.iifName.empty()) mnl_attr_put_strz(h, FRA_IIFNAME, rule.iifName.c_str());
  if (rule.hasDst) {
    // Writing the header after attributes were added is fine, since the buffer never moves.
    frh->dst_len = static_cast<uint8_t>(rule.dst.Bits);
    PutAddr(h, FRA_DST, rule.dst.Masked().Addr);
  }
  // Routes with a prefix of this length or shorter are ignored by the rule: 0 skips the table's
  // default route and lets the lookup go on to later rules. A negative value leaves the condition
  // out.
  if (rule.suppressPrefixLength >= 0)
    mnl_attr_put_u32(h, FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(rule.suppressPrefixLength));
  auto r = Talk(h);
  if (!r) return Failf("add rule {}: {}", rule.priority, r.error().Message());
  return {};
}

Result<std::vector<std::pair<uint32_t, uint32_t>>> ListRules(bool v6) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto* h = Header(buf.data(), RTM_GETRULE, NLM_F_DUMP);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  frh->family = Family(v6);
  auto r = Talk(h, [&](const nlmsghdr* m) {
    auto a = ReadRule(m);
    // Pairs are priority and table, in the order of the dump.
    out.emplace_back(a.priority, a.table);
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<int> DeleteRules(bool v6, uint32_t table, uint32_t first, uint32_t last) {
  std::vector<std::vector<char>> found;
  {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    auto* h = Header(buf.data(), RTM_GETRULE, NLM_F_DUMP);
    auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
    frh->family = Family(v6);
    auto r = Talk(h, [&](const nlmsghdr* m) {
      auto a = ReadRule(m);
      const bool inSpan = a.priority >= first && a.priority <= last;
      // A rule to the table goes whatever its priority; one to the main table or an unreachable
      // one goes only inside the inclusive span. With table 2022 and span 9000 to 9010, a
      // main-table rule at 9005 is removed and the one at 32766 stays.
      const bool ours = a.table == table || (inSpan && (a.table == RT_TABLE_MAIN || a.action == FR_ACT_UNREACHABLE));
      if (ours) found.emplace_back(reinterpret_cast<const char*>(m), reinterpret_cast<const char*>(m) + m->nlmsg_len);
    });
    if (!r) return Fail(r.error());
  }
  int removed = 0;
  for (auto& m : found) {
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    h->nlmsg_type = RTM_DELRULE;
    h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    // Only acknowledged deletes count; a refused one does not stop the rest.
    if (Talk(h)) ++removed;
  }
  return removed;
}

Result<int> DefaultRouteInterface(bool v6) {
  int best = 0;
  uint32_t bestMetric = UINT32_MAX;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto* h = Header(buf.data(), RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rtm->rtm_family = Family(v6);
  auto r = Talk(h, [&](const nlmsghdr* m) {
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    // Only default routes that forward count, which leaves out blackhole and unreachable ones.
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    uint32_t t = rt->rtm_table, metric = 0, oif = 0;
    ForEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_TABLE:
          t = mnl_attr_get_u32(a);
          break;
        case RTA_PRIORITY:
          metric = mnl_attr_get_u32(a);
          break;
        case RTA_OIF:
          oif = mnl_attr_get_u32(a);
          break;
        default:
          break;
      }
    });
    // A multipath route lists its interfaces in nested hops instead of RTA_OIF, so it is passed
    // over here.
    if (t != RT_TABLE_MAIN || oif == 0) return;
    // The lowest metric wins: of 100 and 600 the first is taken. A route without the attribute
    // counts as 0, and on a tie the earlier one in the dump stays.
    if (metric < bestMetric) {
      bestMetric = metric;
      best = static_cast<int>(oif);
    }
  });
  if (!r) return Fail(r.error());
  // Still 0 when no route matched, which callers read as no default interface and not as a
  // failure.
  return best;
}

}  // namespace zelk::tun::netlink
