/*
 * Turns a configuration into the main, proxy and direct resolvers. NewResolver first builds a
 * default resolver, which resolves upstream host names for the others, then takes the clients of
 * the remaining groups from one ClientTable, so that equal entries share a client. Policies become
 * an ordered list of domain tries and matchers. A resolver over systemClient is also built here
 * and stored in the facade's hook during static initialisation.
 */
#include "kernel/common/log/log.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/system.h"

namespace zelk::dns {
namespace {

// Equal entries across all lists of one configuration share one client; transport-equal ones
// share the connection-owning client under their own wrappers.
class ClientTable {
 public:
  explicit ClientTable(resolver::ResolverPtr dialResolver) : r_(std::move(dialResolver)) {}

  std::vector<ClientPtr> Clients(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& s : servers) {
      if (auto c = client(s)) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  ClientPtr client(const NameServer& s) {
    ClientPtr transportShared;
    // The scan runs on after a transport match, because an exact match further down must win.
    for (const auto& [ns, c] : pairs_) {
      if (ns.Equal(s)) return c;
      if (!transportShared && ns.transportEqual(s)) transportShared = c;
    }
    ClientPtr c;
    if (transportShared) {
      c = rewrapClient(transportShared, s.Params);
    } else {
      auto built = transform({s}, r_);
      if (built.empty()) return nullptr;
      c = built.front();
    }
    // Later lists find the client through this pair. A record that gave no client is not stored,
    // so it is tried again when it recurs.
    pairs_.emplace_back(s, c);
    return c;
  }

  resolver::ResolverPtr r_;
  std::vector<std::pair<NameServer, ClientPtr>> pairs_;
};

// Neighbouring domain policies share one trie, and a matcher ends the run, which keeps the
// configured order between the two kinds. Example: domains a and b, matcher m, domain c give three
// entries: a trie of a and b, then m, then a trie of c.
PolicyList BuildPolicies(const std::vector<Policy>& policies, ClientTable& table) {
  auto out = std::make_shared<std::vector<PolicyPtr>>();
  std::optional<trie::DomainTrie<std::vector<ClientPtr>>> run;
  auto close = [&] {
    // A run whose domains were all rejected leaves an empty trie, which adds no entry.
    if (run && !run->IsEmpty()) {
      run->Optimize();
      out->push_back(std::make_shared<domainTriePolicy>(std::move(*run)));
    }
    // The trie has been moved from, so the next domain must start a new one.
    run.reset();
  };
  for (const auto& p : policies) {
    auto clients = table.Clients(p.NameServers);
    if (p.Matcher) {
      close();
      out->push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, std::move(clients)));
      continue;
    }
    if (!run) run.emplace();
    if (auto inserted = run->Insert(p.Domain, std::move(clients)); !inserted) {
      log::Warnln("[DNS] skip invalid nameserver policy: {}", p.Domain);
    }
  }
  close();
  return out;
}

std::chrono::milliseconds IPv6Wait(const Config& c) {
  return std::chrono::milliseconds(c.IPv6Timeout == 0 ? 100 : c.IPv6Timeout);
}

}  // namespace

ResolversPtr NewResolver(const Config& config) {
  const auto wait = IPv6Wait(config);
  auto cache = [&] { return newCache(config.CacheAlgorithm, config.CacheMaxSize); };

  Resolver::Options d;
  d.ipv6Timeout = wait;
  // No resolver is passed, as this group is the one the others depend on.
  d.main = transform(config.Default, nullptr);
  d.cache = cache();
  auto defaultResolver = std::make_shared<Resolver>(std::move(d));

  ClientTable table(defaultResolver);
  Resolver::Options m;
  m.ipv6Timeout = wait;
  m.main = table.Clients(config.Main);
  m.policy = BuildPolicies(config.NameServerPolicy, table);
  m.defaultResolver = defaultResolver;
  m.cache = cache();
  // Taken before m is moved from below, so that the direct resolver can use the main policies.
  const PolicyList mainPolicy = m.policy;

  ResolverPtr proxy, direct;
  if (!config.ProxyServer.empty()) {
    Resolver::Options p;
    p.ipv6Timeout = wait;
    p.main = table.Clients(config.ProxyServer);
    p.policy = BuildPolicies(config.ProxyServerPolicy, table);
    p.cache = cache();
    proxy = std::make_shared<Resolver>(std::move(p));
  }
  if (!config.DirectServer.empty()) {
    Resolver::Options p;
    p.ipv6Timeout = wait;
    p.main = table.Clients(config.DirectServer);
    if (config.DirectFollowPolicy) p.policy = mainPolicy;
    p.cache = cache();
    direct = std::make_shared<Resolver>(std::move(p));
  }
  if (!config.Fallback.empty()) {
    m.fallback = table.Clients(config.Fallback);
    m.fallbackIPFilters = config.FallbackIPFilter;
    m.fallbackDomainFilters = config.FallbackDomainFilter;
    m.fallbackLazyQuery = config.FallbackLazyQuery;
  }
  auto main = std::make_shared<Resolver>(std::move(m));
  return std::make_shared<Resolvers>(std::move(main), std::move(proxy), std::move(direct));
}

ResolverPtr NewResolverFromClient(ClientPtr c) {
  Resolver::Options o;
  o.main = {std::move(c)};
  o.cache = newCache("", 0);
  return std::make_shared<Resolver>(std::move(o));
}

ResolversPtr InstallSystemResolver() {
  auto rs = NewResolver(Config{});
  std::vector<NameServer> defaults{{.Net = "udp", .Addr = "223.5.5.5:53"}, {.Net = "udp", .Addr = "119.29.29.29:53"}};
  Resolver::Options o;
  o.main = {std::make_shared<systemClient>(transform(defaults, nullptr))};
  o.cache = newCache("", 0);
  // Main is replaced before the store, so that readers of the hook never get the one built from
  // the empty configuration.
  rs->Main = std::make_shared<Resolver>(std::move(o));
  resolver::SystemResolverHook.Store(rs);
  return rs;
}

}  // namespace zelk::dns

namespace zelk::dns {
namespace {
// At process start the facade gets its system resolver from here.
[[maybe_unused]] const ResolversPtr kSystemResolver = InstallSystemResolver();
}  // namespace
}  // namespace zelk::dns
