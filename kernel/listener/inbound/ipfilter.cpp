/*
 * Holds three process-wide prefix lists and answers, for a peer address, whether it may connect
 * and whether it may skip authentication. Setters publish a new shared list through an atomic
 * cell; a check loads the pointer once, which keeps that list alive while it is scanned. Both
 * checks take the IP from PeerIP and match it with prefixesContains.
 */
#include "kernel/listener/inbound/ipfilter.h"

#include "kernel/api/metadata.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/listener/inbound/addition.h"

namespace zelk::listener::inbound {
namespace {

using ListPtr = std::shared_ptr<const PrefixList>;

struct Lists {
  atomic::TypedValue<ListPtr> skipAuth;
  atomic::TypedValue<ListPtr> allowed;
  atomic::TypedValue<ListPtr> disallowed;
};

Lists& State() {
  static Lists lists;
  return lists;
}

PrefixList Read(const atomic::TypedValue<ListPtr>& v) {
  auto p = v.Load();
  // A cell without a list reads as an empty one.
  return p ? *p : PrefixList{};
}

// The peer's IP as SetRemoteAddr reads it; none when the address cannot be read.
std::optional<std::optional<netio::IPAddr>> PeerIP(const netio::Addr& peer) {
  auto ap = ReadAddrPort(peer);
  if (!ap) return std::nullopt;
  // The outer optional is empty when the address is unreadable, the inner one when it was read but
  // carries no IP.
  if (!ap->Addr) return std::optional<netio::IPAddr>{};
  return std::optional<netio::IPAddr>{api::Unmap(*ap->Addr)};
}

}  // namespace

void SetSkipAuthPrefixes(PrefixList p) { State().skipAuth.Store(std::make_shared<const PrefixList>(std::move(p))); }
void SetAllowedIPs(PrefixList p) { State().allowed.Store(std::make_shared<const PrefixList>(std::move(p))); }
void SetDisAllowedIPs(PrefixList p) { State().disallowed.Store(std::make_shared<const PrefixList>(std::move(p))); }
PrefixList SkipAuthPrefixes() { return Read(State().skipAuth); }
PrefixList AllowedIPs() { return Read(State().allowed); }
PrefixList DisAllowedIPs() { return Read(State().disallowed); }

bool prefixesContains(const PrefixList& prefixes, const std::optional<netio::IPAddr>& ip) {
  if (prefixes.empty() || !ip) return false;
  netio::IPAddr plain = api::Unmap(*ip);
  if (plain.is_v6()) {
    auto v6 = plain.to_v6();
    // The zone would take part in the comparison, so fe80::1%1 is tested as fe80::1.
    v6.scope_id(0);
    plain = v6;
  }
  for (const auto& p : prefixes) {
    if (p.Contains(plain)) return true;
  }
  return false;
}

bool SkipAuthRemoteAddr(const netio::Addr& peer) {
  auto ip = PeerIP(peer);
  if (!ip) return false;
  auto list = State().skipAuth.Load();
  return list && prefixesContains(*list, *ip);
}

bool IsRemoteAddrDisAllowed(const netio::Addr& peer) {
  auto ip = PeerIP(peer);
  if (!ip || !*ip) return false;
  auto allowed = State().allowed.Load();
  // A missing or empty allowed list permits nobody.
  if (!allowed || !prefixesContains(*allowed, *ip)) return false;
  auto disallowed = State().disallowed.Load();
  // Disallowed wins over allowed for a peer that is in both.
  return !(disallowed && prefixesContains(*disallowed, *ip));
}

}  // namespace zelk::listener::inbound
