// Metadata pre-handling and proxy selection: the steps every connection path runs before it
// dials.
#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/ranges.h>

#include "kernel/common/log/log.h"
#include "kernel/common/utils/text.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::tunnel {

namespace {

using utils::Quote;

// Groups nest only a few levels deep; a bound keeps a broken member graph from hanging a
// connection.
constexpr int kMaxUnwrapDepth = 64;

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string NetText(const api::Metadata& m) { return Upper(api::String(m.NetWork)); }

// An unset list prints as nil and an empty one as [], so the two stay apart; the codes CN and US
// print as [CN US].
std::string GeoText(const std::optional<std::vector<std::string>>& codes) {
  if (!codes) return "nil";
  return "[" + fmt::format("{}", fmt::join(*codes, " ")) + "]";
}

// Compares whole message texts, first the error's own and then down through its causes, so a
// wrapper with a longer text still matches by what it wraps.
bool MessageIs(const Error& err, std::string_view text) {
  if (err.Message() == text) return true;
  for (const auto& cause : err.Causes()) {
    if (cause && MessageIs(*cause, text)) return true;
  }
  return false;
}

}  // namespace

bool shouldStopRetry(const Error& err) {
  for (const auto& stop : {ErrIPNotFound(), ErrIPVersion(), ErrIPv6Disabled(), ErrRejectLoopback()}) {
    if (MessageIs(err, stop.Message())) return true;
  }
  return false;
}

// fmt pairs arguments with placeholders by position, so a new field must go in at the same place
// in both lists. Doubled braces print as single ones.
std::string MetadataRecord(const api::Metadata& m) {
  return fmt::format(
      "&Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcGeoIP:{}, DstGeoIP:{}, "
      "SrcIPASN:{}, DstIPASN:{}, SrcPort:{}, DstPort:{}, InIP:{}, InPort:{}, InName:{}, "
      "InUser:{}, RematchName:{}, Host:{}, DNSMode:{}, Uid:{}, Process:{}, ProcessPath:{}, "
      "SpecialProxy:{}, SpecialRules:{}, RemoteDst:{}, DSCP:{}, SniffHost:{}}}",
      m.NetWork, m.Type, Quote(api::IPString(m.SrcIP)), Quote(api::IPString(m.DstIP)), GeoText(m.SrcGeoIP),
      GeoText(m.DstGeoIP), Quote(m.SrcIPASN), Quote(m.DstIPASN), m.SrcPort, m.DstPort, Quote(api::IPString(m.InIP)),
      m.InPort, Quote(m.InName), Quote(m.InUser), Quote(m.RematchName), Quote(m.Host), m.DNSMode, m.Uid,
      Quote(m.Process), Quote(m.ProcessPath), Quote(m.SpecialProxy), Quote(m.SpecialRules), Quote(m.RemoteDst), m.DSCP,
      Quote(m.SniffHost));
}

namespace {

// A record's destination once fixed, and whether its host is an address (then cleared).
struct FixedDestination {
  std::optional<netio::IPAddr> dstIP;
  bool hostIsIP = false;
};

FixedDestination FixedDestinationOf(const api::Metadata& m) {
  FixedDestination f;
  if (m.DstIP) f.dstIP = api::Unmap(*m.DstIP);
  if (!m.Host.empty()) {
    if (auto ip = netio::ParseIP(m.Host)) {
      f.dstIP = api::Unmap(*ip);
      f.hostIsIP = true;
    }
  }
  return f;
}

void Apply(const FixedDestination& f, api::Metadata& m) {
  m.DstIP = f.dstIP;
  if (f.hostIsIP) m.Host.clear();
}

}  // namespace

void Tunnel::fixMetadata(api::Metadata& m) { Apply(FixedDestinationOf(m), m); }

// Returns nullptr when m is already in fixed form, so that no clone is made for it; m itself is
// not changed.
api::MetadataPtr Tunnel::fixedCopy(const api::Metadata& m) {
  const auto f = FixedDestinationOf(m);
  if (!f.hostIsIP && f.dstIP == m.DstIP) return nullptr;
  auto fixed = m.Clone();
  Apply(f, *fixed);
  return fixed;
}

bool Tunnel::needLookupIP(const api::Metadata& m) const {
  auto dns = GetDNS();
  return dns.Mapper && dns.Mapper->MappingEnabled() && m.Host.empty() && m.DstIP.has_value();
}

// Finds the name the rules should see. A bare address goes back to its recorded host; a host the
// client sent is replaced only by a domain entry of the hosts table. A fake address without a
// record is an error, while a real one passes unchanged.
Result<void> Tunnel::preHandleMetadata(api::Metadata& m) const {
  auto dns = GetDNS();
  if (needLookupIP(m)) {
    const netio::IPAddr dst = *m.DstIP;
    if (auto host = dns.Mapper->FindHostByIP(dst)) {
      m.Host = *host;
      m.DNSMode = api::DNSMode::RedirHost;
      // A fake address is no real destination, so it is cleared; if a rule needs an address,
      // resolveIPOnce looks the host up later.
      if (dns.Mapper->IsFakeIP(dst)) {
        m.DstIP.reset();
        m.DNSMode = api::DNSMode::FakeIP;
      } else if (dns.HostsTable) {
        auto [entry, ok] = dns.HostsTable->Search(m.Host, false);
        if (ok && entry) {
          if (auto ip = entry->RandIP()) m.DstIP = *ip;
        } else if (entry && entry->IsDomain) {
          // The search can return a domain entry with ok false; the connection then takes that
          // name and keeps its DstIP.
          m.Host = entry->Domain;
        }
      }
    } else if (dns.Mapper->IsFakeIP(dst)) {
      return Failf("fake DNS record {} missing", api::IPString(dst));
    }
  } else if (dns.HostsTable && !m.Host.empty()) {
    auto [entry, ok] = dns.HostsTable->Search(m.Host, true);
    // Address entries are left alone here; resolveMetadata searches the table again and takes the
    // address from them.
    if (ok && entry && entry->IsDomain) m.Host = entry->Domain;
  }
  return {};
}

// One selection's shared flags and inputs; the helper's operations hold it.
struct Tunnel::SelectionState {
  api::MetadataPtr metadata;
  ProxyMapPtr proxies;
  DNS dns;
  ProcessFinder finder;
  // Set before the lookup, or by an address from the hosts table, and not cleared again, so one
  // selection asks the resolver at most once, even after a failure.
  bool resolved = false;
  bool processPending = true;
};

netio::Task<void> Tunnel::resolveIPOnce(SelectionState* st) {
  auto& m = *st->metadata;
  if (st->resolved || m.Host.empty() || m.DstIP) co_return;
  st->resolved = true;
  const std::string host = m.Host;
  Result<netio::IPAddr> ip = Fail(Error("no resolver installed"));
  if (const ResolverPtr& r = st->dns.Default()) {
    // The lookup has its own limit of kDNSTimeout under a background context; calling the second
    // member ends that context once the answer is in.
    auto timeout = WithTimeout(Context::Background(), kDNSTimeout);
    ip = co_await r->ResolveIP(timeout.first, host);
    timeout.second();
  }
  if (!ip) {
    log::Debugln("[DNS] resolve {} error: {}", host, ip.error().Message());
    co_return;
  }
  log::Debugln("[DNS] {} --> {}", host, api::IPString(*ip));
  m.DstIP = *ip;
}

netio::Task<void> Tunnel::findProcessOnce(SelectionState* st) {
  if (!st->processPending) co_return;
  // Cleared before the search, so a failed one is not repeated for the next process rule.
  st->processPending = false;
  auto& m = *st->metadata;
  if (!st->finder) co_return;
  // A client of a proxy port has its far end where the inbound accepted it; one caught on its
  // way (redirect, TPROXY, TUN) at its destination.
  std::vector<process::PeerAddr> peers;
  if (m.InIP && m.InPort != 0) peers.push_back({*m.InIP, m.InPort});
  if (m.DstIP && m.DstPort != 0) peers.push_back({*m.DstIP, m.DstPort});
  auto owner = co_await st->finder(std::string(api::String(m.NetWork)), m.SrcIP, m.SrcPort, std::move(peers));
  if (!owner) {
    log::Debugln("[Process] find process error for {}: {}", m.String(), owner.error().Message());
    co_return;
  }
  m.ProcessPath = owner->path;
  auto slash = owner->path.find_last_of('/');
  // Keeps the part after the last slash: /usr/bin/curl gives curl, and a path without a slash is
  // used whole.
  m.Process = slash == std::string::npos ? owner->path : owner->path.substr(slash + 1);
  m.Uid = owner->uid;
}

// Follows the choices from name downwards and tells whether they lead to a PassRule; an unknown
// name gives false.
bool Tunnel::checkPassRule(const SelectionState& st, const std::string& name) {
  auto it = st.proxies->find(name);
  if (it == st.proxies->end()) return false;
  api::ProxyPtr cur = it->second;
  for (int depth = 0; cur && depth < kMaxUnwrapDepth; ++depth) {
    if (cur->Type() == api::AdapterType::PassRule) return true;
    cur = cur->Unwrap(*st.metadata, false);
  }
  return false;
}

// A missing name and a null entry both count as not found, so a returned proxy is not null.
Result<api::ProxyPtr> Tunnel::namedProxy(const std::string& name) const {
  auto proxies = proxies_.Load();
  auto it = proxies->find(name);
  if (it == proxies->end() || !it->second) return Failf("proxy {} not found", name);
  return it->second;
}

// Chooses in a fixed order: the proxy the metadata names, then GLOBAL or DIRECT by mode, then the
// rules. The returned rule is null unless a rule decided, and the log lines are worded by that.
netio::Task<Result<Selection>> Tunnel::resolveMetadata(api::MetadataPtr metadata) {
  if (!metadata->SpecialProxy.empty()) {
    auto p = namedProxy(metadata->SpecialProxy);
    if (!p) co_return Fail(p.error());
    co_return Selection{*p, nullptr};
  }

  // The state lives in this frame, which outlasts the whole match: the helper's operations
  // hold a plain pointer to it (small enough for std::function to keep without an allocation).
  SelectionState state;
  SelectionState* st = &state;
  st->metadata = metadata;
  st->proxies = proxies_.Load();
  st->dns = GetDNS();
  st->finder = process_finder_.Load();
  st->processPending = metadata->Type != api::Type::Inner;
  if (st->dns.HostsTable && !metadata->Host.empty()) {
    auto found = st->dns.HostsTable->Search(metadata->Host, false);
    if (found.second && found.first) {
      if (auto ip = found.first->RandIP()) {
        metadata->DstIP = *ip;
        // The hosts table has answered, so resolveIPOnce must not ask the resolver.
        st->resolved = true;
      }
    }
  }

  api::RuleMatchHelper helper;
  helper.ResolveIP = [st] { return resolveIPOnce(st); };
  helper.FindProcess = [st] { return findProcessOnce(st); };
  helper.CheckPassRule = [st](const std::string& name) { return checkPassRule(*st, name); };

  const auto fpm = FindProcessMode();
  if (fpm == process::FindProcessAlways) {
    // Runs after the hosts lookup, whose address can serve as a peer, and before the mode is
    // examined, so Global and Direct connections get their process too.
    co_await findProcessOnce(st);
    helper.FindProcess = nullptr;
  } else if (fpm == process::FindProcessOff) {
    helper.FindProcess = nullptr;
  }

  switch (Mode()) {
    case TunnelMode::Global: {
      auto p = namedProxy("GLOBAL");
      if (!p) co_return Fail(p.error());
      co_return Selection{*p, nullptr};
    }
    case TunnelMode::Direct: {
      auto p = namedProxy("DIRECT");
      if (!p) co_return Fail(p.error());
      co_return Selection{*p, nullptr};
    }
    default: {
      auto sel = co_await match(metadata, helper);
      // match gives a null proxy only when no rule decided and there is no usable DIRECT.
      if (!sel.Proxy) co_return Failf("proxy {} not found", "DIRECT");
      co_return sel;
    }
  }
}

// An unknown sub-rule name falls back to the default rules. The result refers into state, so the
// caller must keep state alive while it walks the list.
const RuleList& Tunnel::getRules(const RuleState& state, const api::Metadata& m) const {
  if (!m.SpecialRules.empty()) {
    if (auto it = state.subRules.find(m.SpecialRules); it != state.subRules.end()) {
      log::Debugln("[Rule] use {} rules", m.SpecialRules);
      return it->second;
    }
  }
  log::Debugln("[Rule] use default rules");
  return state.rules;
}

// Walks the rules in order and returns the first usable target. A match is passed over when its
// adapter is unknown, leads to a Pass, or cannot carry the UDP asked for. A Rematch rewrites the
// metadata and starts the walk again; each rematch name is accepted once, so the outer loop ends.
netio::Task<Selection> Tunnel::match(api::MetadataPtr metadata, const api::RuleMatchHelper& helper) {
  // One consistent view for the whole match, rematches included.
  auto state = rules_.Load();
  auto proxies = proxies_.Load();
  std::vector<std::string> visited;

  for (;;) {
    bool again = false;
    for (const auto& rule : getRules(*state, *metadata)) {
      if (!rule) continue;
      auto m = co_await rule->Match(*metadata, helper);
      if (!m.Matched) continue;
      auto it = proxies->find(m.Adapter);
      if (it == proxies->end() || !it->second) continue;
      const api::ProxyPtr& target = it->second;

      // Looks for a Pass or Rematch below the target. cur moves down while target stays, because
      // the result is the group itself and not its leaf.
      api::ProxyPtr cur = target;
      api::ProxyPtr rematch;
      bool pass = false;
      for (int depth = 0; cur && depth < kMaxUnwrapDepth; ++depth) {
        const auto type = cur->Type();
        if (type == api::AdapterType::Pass) {
          log::Debugln("{} match Pass rule", cur->Name());
          pass = true;
          break;
        }
        if (type == api::AdapterType::Rematch) {
          log::Debugln("{} match Rematch rule", cur->Name());
          rematch = cur;
          break;
        }
        cur = cur->Unwrap(*metadata, false);
      }
      if (pass) continue;

      if (rematch) {
        const std::string name = rematch->Name();
        // Coming back to a rematch already taken could loop for good, so the rematch proxy itself
        // is returned with this rule.
        if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
          log::Warnln("[Rule] rematch cycle detected on {}", name);
          co_return Selection{rematch, rule};
        }
        visited.push_back(name);
        // Dialled for its effect on the metadata, which may get a new rematch name or sub-rule;
        // the connection it returns is a placeholder and is closed at once.
        auto placeholder = co_await rematch->DialContext(Context::Background(), metadata);
        if (!placeholder) {
          log::Warnln("[Rule] rematch proxy {} failed to update metadata: {}", name, placeholder.error().Message());
          co_return Selection{rematch, rule};
        }
        if (*placeholder) (void)(*placeholder)->Close();
        log::Debugln("[Rule] rematch proxy {} update metadata to rematch-name={} sub-rule={}", name,
                     Quote(metadata->RematchName), Quote(metadata->SpecialRules));
        // getRules is asked again on the next round, because SpecialRules may now name another
        // list.
        again = true;
        break;
      }

      // Passing over the rule lets UDP fall to a later one while TCP still takes this target.
      if (metadata->NetWork == api::NetWork::UDP && !target->SupportUDP()) {
        log::Debugln("{} UDP is not supported", target->Name());
        continue;
      }
      co_return Selection{target, rule};
    }
    if (!again) break;
  }

  auto direct = proxies->find("DIRECT");
  co_return Selection{direct != proxies->end() ? direct->second : nullptr, nullptr};
}

void Tunnel::logMetadata(const api::Metadata& m, const api::RulePtr& rule, const api::Connection& conn) const {
  // The line's texts are built only for a line that someone sees.
  if (!log::detail::Reaches(log::LogLevel::Info)) return;
  logMetadata(m, rule, conn.Chains());
}

void Tunnel::logMetadata(const api::Metadata& m, const api::RulePtr& rule, const api::Chain& chains) const {
  if (!log::detail::Reaches(log::LogLevel::Info)) return;
  const std::string net = NetText(m);
  const std::string src = m.SourceDetail();
  const std::string dst = m.RemoteAddress();
  // Tested before the mode, in the order resolveMetadata chooses, since a named proxy wins over
  // Global and Direct.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, chains.String());
  } else if (rule) {
    const std::string type(api::String(rule->RuleType()));
    const std::string payload = rule->Payload();
    // A payload is added in brackets, as in Domain(dns.example); a rule without one shows its type
    // alone.
    const std::string text = payload.empty() ? type : fmt::format("{}({})", type, payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, text, chains.String());
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, chains.String());
  }
}

// Names the adapter that failed and the rule that chose it, as in "match Domain/dns.example";
// without a rule that part is left out.
void Tunnel::logMetadataErr(const api::Metadata& m, const api::RulePtr& rule, const api::ProxyAdapter& proxy,
                            const Error& err) const {
  const std::string net = NetText(m);
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", net, proxy.Name(), api::String(rule->RuleType()),
                rule->Payload(), m.SourceDetail(), m.RemoteAddress(), err.Message());
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", net, proxy.Name(), m.SourceDetail(), m.RemoteAddress(),
                err.Message());
  }
}

}  // namespace zelk::tunnel
