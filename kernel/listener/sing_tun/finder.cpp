/*
 * Keeps a snapshot of the machine's interfaces and answers lookups from it. Lookups by name and
 * index list again, once, when the system knows an interface the snapshot lacks; address lookups
 * take an existing snapshot as it stands. The dialer's finder builds on the address lookup to
 * choose an outbound interface other than the TUN.
 */
#include "kernel/listener/sing_tun/finder.h"

#include <net/if.h>

#include "kernel/common/log/log.h"

namespace zelk::listener::sing_tun {

DefaultInterfaceFinder& DefaultInterfaceFinder::Default() {
  static DefaultInterfaceFinder f;
  return f;
}

Result<void> DefaultInterfaceFinder::Update() {
  iface::FlushCache();
  auto raw = lister_();
  if (!raw) return Fail(raw.error());
  // Stored only after the listing succeeded, so a failed refresh leaves the previous snapshot in
  // use.
  snapshot_.Store(iface::Snapshot::Build(std::move(*raw)));
  return {};
}

Result<iface::SnapshotPtr> DefaultInterfaceFinder::Snapshot() {
  if (auto s = snapshot_.Load()) return s;
  if (auto r = Update(); !r) return Fail(r.error());
  return snapshot_.Load();
}

std::vector<iface::InterfacePtr> DefaultInterfaceFinder::Interfaces() {
  std::vector<iface::InterfacePtr> out;
  auto s = Snapshot();
  // A failed listing shows up as an empty result, since this method returns no error.
  if (!s) return out;
  for (const auto& [name, i] : (*s)->ByName()) out.push_back(i);
  return out;
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByName(const std::string& name) {
  auto s = Snapshot();
  if (!s) return Fail(s.error());
  auto i = (*s)->ResolveInterface(name);
  if (i) return i;
  // The system is asked first so that looking up a name that does not exist costs no new listing;
  // the snapshot's own error is returned instead.
  const bool known = systemHasName ? systemHasName(name) : ::if_nametoindex(name.c_str()) != 0;
  if (!known) return i;
  if (auto r = Update(); !r) return Fail(r.error());
  return snapshot_.Load()->ResolveInterface(name);
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByIndex(int index) {
  auto find = [index](const iface::Snapshot& s) -> iface::InterfacePtr {
    for (const auto& [name, i] : s.ByName())
      if (i->Index == index) return i;
    return nullptr;
  };
  auto s = Snapshot();
  if (!s) return Fail(s.error());
  if (auto i = find(**s)) return i;
  char buf[IF_NAMESIZE];
  const bool known =
      systemHasIndex ? systemHasIndex(index) : ::if_indextoname(static_cast<unsigned>(index), buf) != nullptr;
  if (!known) return Fail(iface::ErrIfaceNotFound());
  // One refresh and a second search; an interface that vanished in between still ends as not
  // found.
  if (auto r = Update(); !r) return Fail(r.error());
  if (auto i = find(*snapshot_.Load())) return i;
  return Fail(iface::ErrIfaceNotFound());
}

Result<iface::InterfacePtr> DefaultInterfaceFinder::ByAddr(const netio::IPAddr& address) {
  auto s = Snapshot();
  if (!s) return Fail(s.error());
  return (*s)->ResolveInterfaceByAddr(address);
}

std::string DialerInterfaceFinder::DefaultInterfaceName(const netio::IPAddr& address) {
  if (auto i = finder_.ByAddr(address)) return (*i)->Name;
  return default_interface_ ? default_interface_() : std::string();
}

std::string DialerInterfaceFinder::FindInterfaceName(const netio::IPAddr& destination) {
  const std::string dest = destination.to_string();
  // The two unspecified addresses are further chances: when the destination lies in the TUN's own
  // prefix its name is refused, and an address that matches no interface leads to the default one.
  const netio::IPAddr candidates[] = {destination, boost::asio::ip::address_v4(), boost::asio::ip::address_v6()};
  for (const auto& c : candidates) {
    const std::string name = DefaultInterfaceName(c);
    if (name == tun_name_) {
      log::Warnln("[TUN] Auto detect interface for {} get same name with tun", dest);
    } else if (!name.empty() && name != "<nil>") {
      log::Debugln("[TUN] Auto detect interface for {} --> {}", dest, name);
      return name;
    } else {
      log::Warnln("[TUN] Auto detect interface for {} get empty name.", dest);
    }
  }
  log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", dest);
  return "<invalid>";
}

}  // namespace zelk::listener::sing_tun
