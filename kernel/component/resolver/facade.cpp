/*
 * Keeps the process-wide set of refused DNS server texts behind one mutex, and forwards fake-IP
 * and host-mapping questions to the enhancer currently in EnhancerHook, with a neutral answer when
 * there is none.
 */
#include <mutex>
#include <set>

#include "kernel/component/resolver/blacklist.h"
#include "kernel/component/resolver/enhancer.h"

namespace zelk::resolver {
namespace {

struct Blacklist {
  std::mutex mu;
  std::set<std::string, std::less<>> addrs;
};

Blacklist& SystemDnsBlacklist() {
  static Blacklist b;
  return b;
}

}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = SystemDnsBlacklist();
  std::lock_guard lock(b.mu);
  b.addrs.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = SystemDnsBlacklist();
  std::lock_guard lock(b.mu);
  for (const auto& a : addrs) b.addrs.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  auto& b = SystemDnsBlacklist();
  // One lock spans the whole list, so the answer reflects a single state of the set; an empty list
  // gives false.
  std::lock_guard lock(b.mu);
  for (const auto& a : addrs) {
    if (b.addrs.contains(a)) return true;
  }
  return false;
}

std::optional<std::string> FindHostByIP(const netio::IPAddr& ip) {
  if (auto e = EnhancerHook.Load()) return e->FindHostByIP(ip);
  return std::nullopt;
}

bool IsFakeIP(const netio::IPAddr& ip) {
  // The local copy makes the null test and the call use the same enhancer, even if the slot is
  // replaced in between.
  auto e = EnhancerHook.Load();
  return e && e->IsFakeIP(ip);
}

bool MappingEnabled() {
  auto e = EnhancerHook.Load();
  return e && e->MappingEnabled();
}

Result<void> FlushFakeIP() {
  if (auto e = EnhancerHook.Load()) return e->FlushFakeIP();
  return {};
}

void StoreFakePoolState() {
  if (auto e = EnhancerHook.Load()) e->StoreFakePoolState();
}

}  // namespace zelk::resolver
