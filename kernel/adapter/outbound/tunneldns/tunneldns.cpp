/*
 * Keeps one process-wide parser behind a mutex and uses it to turn server strings into a resolver
 * that dials through an outbound. The parser has to be installed before NewResolver runs,
 * otherwise that call fails.
 */
#include "kernel/adapter/outbound/tunneldns/tunneldns.h"

#include <mutex>

#include "kernel/adapter/outbound/tunneldns/weak_adapter.h"
#include "kernel/dns/resolver.h"

namespace zelk::outbound::tunneldns {
namespace {

struct Slot {
  std::mutex mu;
  NameServerParser parser;
};

// Function-local: the configuration layer installs its parser from a static initialiser.
Slot& Installed() {
  static Slot slot;
  return slot;
}

}  // namespace

void SetNameServerParser(NameServerParser parser) {
  std::lock_guard l(Installed().mu);
  Installed().parser = std::move(parser);
}

Result<std::vector<dns::NameServer>> ParseNameServers(const std::vector<std::string>& servers) {
  // The parser is copied out under the lock and run after it is released, so a slow parser blocks
  // nobody and may itself call SetNameServerParser without a deadlock.
  NameServerParser parser;
  {
    std::lock_guard l(Installed().mu);
    parser = Installed().parser;
  }
  if (!parser) return Fail(Error("name-server parser is not installed"));
  return parser(servers);
}

Result<resolver::ResolverPtr> NewResolver(const std::vector<std::string>& servers,
                                          std::weak_ptr<api::ProxyAdapter> outbound, bool ipv6) {
  auto parsed = ParseNameServers(servers);
  if (!parsed) return Fail(std::move(parsed.error()));
  auto adapter = NewWeakAdapter(std::move(outbound));
  dns::Config config;
  for (auto& ns : *parsed) {
    // The servers share one weak view, which replaces whatever adapter the parser had set.
    ns.ProxyAdapter = adapter;
    config.Main.push_back(std::move(ns));
  }
  config.IPv6 = ipv6;
  return resolver::ResolverPtr(dns::NewResolver(config));
}

}  // namespace zelk::outbound::tunneldns
