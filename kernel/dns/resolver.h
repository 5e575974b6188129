// The kernel's DNS resolver: an answer cache per resolver, identical questions in flight
// merged into one exchange, nameserver policies choosing the upstream group, and for address
// questions a main group raced against a fallback group whose answer is taken when the main
// one looks untrustworthy. NewResolver builds the main resolver (with the default resolver
// that resolves the other upstreams' host names) and optionally the proxy-server and direct
// resolvers, returned together as one Resolvers record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/rule.h"
#include "kernel/common/singleflight/singleflight.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/trie/domain_trie.h"
#include "kernel/dns/cache.h"
#include "kernel/dns/client.h"

namespace zelk::dns {

using DomainMatcherPtr = std::shared_ptr<const api::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const api::IpMatcher>;

struct Policy {
  std::string Domain;  // a domain pattern; unused when Matcher is given
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main, Fallback, Default, ProxyServer, DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds; 0 means 100
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::vector<Policy> NameServerPolicy, ProxyServerPolicy;
  std::string CacheAlgorithm;  // "arc", else LRU
  int CacheMaxSize = 0;        // 0 means 4096
};

// One nameserver policy: the clients for a domain, empty when it does not apply.
class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual std::vector<ClientPtr> Match(const std::string& domain) const = 0;
};
using PolicyPtr = std::shared_ptr<const dnsPolicy>;
using PolicyList = std::shared_ptr<const std::vector<PolicyPtr>>;

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(DomainMatcherPtr m, std::vector<ClientPtr> c)
      : matcher_(std::move(m)), dns_clients_(std::move(c)) {}
  std::vector<ClientPtr> Match(const std::string& domain) const override;

 private:
  DomainMatcherPtr matcher_;
  std::vector<ClientPtr> dns_clients_;
};

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(trie::DomainTrie<std::vector<ClientPtr>> t) : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(const std::string& domain) const override;

 private:
  trie::DomainTrie<std::vector<ClientPtr>> trie_;
};

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  struct Options {
    std::chrono::milliseconds ipv6Timeout{100};
    std::vector<ClientPtr> main, fallback;
    std::vector<DomainMatcherPtr> fallbackDomainFilters;
    std::vector<IpMatcherPtr> fallbackIPFilters;
    bool fallbackLazyQuery = false;
    PolicyList policy;
    std::shared_ptr<Resolver> defaultResolver;
    std::shared_ptr<dnsCache> cache;
  };
  explicit Resolver(Options o);

  // One DNS exchange; the reply keeps the id and question of the exchange that produced it.
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query);

  void ClearCache() override;
  Task<Result<resolver::Bytes>> ExchangeContext(Context ctx, resolver::Bytes query) override;
  bool Invalid() const override { return !main_.empty(); }
  Task<Result<std::vector<netio::IPAddr>>> LookupIP(Context ctx, std::string host) override;
  Task<Result<std::vector<netio::IPAddr>>> LookupIPv4(Context ctx, std::string host) override;
  Task<Result<std::vector<netio::IPAddr>>> LookupIPv6(Context ctx, std::string host) override;
  Task<Result<std::vector<netio::IPAddr>>> LookupIPPrimaryIPv4(Context ctx, std::string host);
  void ResetConnection() override;
  Task<Result<resolver::Bytes>> ResolveECH(Context ctx, std::string host) override;

  const PolicyList& policies() const { return policy_; }
  const std::vector<ClientPtr>& mainClients() const { return main_; }

 private:
  struct Outcome;
  class Exchange;
  Task<Result<Msg>> exchangeWithoutCache(Context ctx, Msg query);
  Task<Result<std::pair<Msg, bool>>> ipExchange(Context ctx, Msg query);
  std::vector<ClientPtr> matchPolicy(const Msg& query) const;
  bool shouldOnlyQueryFallback(const Msg& query) const;
  bool shouldIPFallback(const netio::IPAddr& ip) const;
  void startRefresh(const boost::asio::any_io_executor& ex, Msg query);
  Task<Result<std::vector<netio::IPAddr>>> lookupIP(Context ctx, std::string host, uint16_t qtype);
  Task<Result<std::vector<netio::IPAddr>>> lookupBoth(Context ctx, std::string host, bool primary4);

  std::chrono::milliseconds ipv6_timeout_;
  std::vector<ClientPtr> main_, fallback_;
  std::vector<DomainMatcherPtr> fallback_domain_filters_;
  std::vector<IpMatcherPtr> fallback_ip_filters_;
  bool fallback_lazy_query_;
  std::shared_ptr<singleflight::Group<std::shared_ptr<Outcome>>> group_;
  std::shared_ptr<dnsCache> cache_;
  PolicyList policy_;
  std::shared_ptr<Resolver> default_resolver_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The main, proxy-server and direct resolvers; the record answers as its main resolver.
class Resolvers final : public resolver::Resolver {
 public:
  Resolvers(ResolverPtr main, ResolverPtr proxy, ResolverPtr direct)
      : Main(std::move(main)), ProxyResolver(std::move(proxy)), DirectResolver(std::move(direct)) {}

  // Empties the caches of all three.
  void ClearCache() override;
  Task<Result<resolver::Bytes>> ExchangeContext(Context ctx, resolver::Bytes query) override {
    return Main->ExchangeContext(std::move(ctx), std::move(query));
  }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) {
    return Main->ExchangeContext(std::move(ctx), std::move(query));
  }
  bool Invalid() const override { return Main && Main->Invalid(); }
  Task<Result<std::vector<netio::IPAddr>>> LookupIP(Context ctx, std::string host) override {
    return Main->LookupIP(std::move(ctx), std::move(host));
  }
  Task<Result<std::vector<netio::IPAddr>>> LookupIPv4(Context ctx, std::string host) override {
    return Main->LookupIPv4(std::move(ctx), std::move(host));
  }
  Task<Result<std::vector<netio::IPAddr>>> LookupIPv6(Context ctx, std::string host) override {
    return Main->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ResetConnection() override;
  Task<Result<resolver::Bytes>> ResolveECH(Context ctx, std::string host) override {
    return Main->ResolveECH(std::move(ctx), std::move(host));
  }

  ResolverPtr Main;  // the main resolver
  ResolverPtr ProxyResolver;
  ResolverPtr DirectResolver;
};
using ResolversPtr = std::shared_ptr<Resolvers>;

// Never fails: upstreams that cannot be built are left out, invalid policy patterns skipped.
ResolversPtr NewResolver(const Config& config);
// A resolver whose only upstream is the client, with a default cache.
ResolverPtr NewResolverFromClient(ClientPtr c);

// Builds the system resolver (a system client with two default servers) and installs it as
// the facade's system resolver; done once at start, again only in tests.
ResolversPtr InstallSystemResolver();

// The id of a new query: unpredictable, so that an off-path host cannot forge its answer.
uint16_t NewTransactionID();

}  // namespace zelk::dns
