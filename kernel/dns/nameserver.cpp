/*
 * Compares nameserver entries in two ways: Equal wants all parameters to match, while
 * transportEqual ignores those isWrapperOnlyParam accepts, so entries differing only in "ecs" are
 * transport-equal.
 */
#include "kernel/dns/client.h"

namespace zelk::dns {
namespace {

bool SameBase(const NameServer& a, const NameServer& b) {
  return a.Net == b.Net && a.Addr == b.Addr && a.ProxyAdapter == b.ProxyAdapter && a.ProxyName == b.ProxyName &&
         a.PreferH3 == b.PreferH3;
}

// Every key of `a` that is not skipped is in `b` with the same value.
template <class Skip>
bool ParamsCovered(const NameServer& a, const NameServer& b, Skip skip) {
  for (const auto& [k, v] : a.Params) {
    if (skip(k)) continue;
    auto it = b.Params.find(k);
    if (it == b.Params.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

bool isEdns0SubnetParam(const std::string& key) { return key == "ecs" || key == "ecs-override"; }

bool isDisableTypesParam(const std::string& key) {
  // Matches the prefix with anything after it, such as "disable-qtype-65", and also the bare
  // prefix.
  return key == "disable-ipv4" || key == "disable-ipv6" || (key.size() >= 14 && key.starts_with("disable-qtype-"));
}

bool isWrapperOnlyParam(const std::string& key) { return isEdns0SubnetParam(key) || isDisableTypesParam(key); }

bool NameServer::Equal(const NameServer& other) const { return SameBase(*this, other) && Params == other.Params; }

bool NameServer::transportEqual(const NameServer& other) const {
  // One pass sees only the keys of its first argument, so the second finds parameters that only
  // the other entry has.
  return SameBase(*this, other) && ParamsCovered(*this, other, isWrapperOnlyParam) &&
         ParamsCovered(other, *this, isWrapperOnlyParam);
}

}  // namespace zelk::dns
