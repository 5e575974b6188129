/*
 * Reads the host's network interfaces and answers which one matches a given name or address.
 * SystemInterfaces gathers the raw entries, Snapshot::Build turns them into shared Interface
 * objects indexed by name, by address and by masked prefix, and the lookups search those maps.
 * Lookups by address reduce IPv4-mapped IPv6 to IPv4 first, so both spellings find the same
 * interface. Default gives the whole process one cache built over SystemInterfaces.
 */
#include "kernel/component/iface/iface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zelk::iface {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

IPAddr Unmap(const IPAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

int Width(const IPAddr& ip) { return ip.is_v4() ? 32 : 128; }

std::vector<uint8_t> BytesOf(const IPAddr& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = ip.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

IPAddr FromBytes(const std::vector<uint8_t>& b) {
  if (b.size() == 4) return address_v4({b[0], b[1], b[2], b[3]});
  address_v6::bytes_type a{};
  std::copy(b.begin(), b.end(), a.begin());
  return address_v6(a);
}

// The length of a mask of leading one bits; 0 for any other mask.
int MaskLength(const std::vector<uint8_t>& mask) {
  int bits = 0;
  bool ended = false;
  for (uint8_t byte : mask) {
    if (ended) {
      if (byte != 0) return 0;
      continue;
    }
    const int ones = std::countl_one(byte);
    if (ones < 8) {
      // The ones are shifted out and nothing may remain: 0xf0 has 4 ones and leaves 0, while 0xf4
      // leaves 0x40 and voids the mask. So ff ff f0 00 gives 8 + 8 + 4 = 20.
      if (static_cast<uint8_t>(byte << ones) != 0) return 0;
      ended = true;
    }
    bits += ones;
  }
  return bits;
}

std::optional<Prefix> ToPrefix(const RawAddress& a) {
  if (a.IP.size() != 4 && a.IP.size() != 16) return std::nullopt;
  IPAddr ip = FromBytes(a.IP);
  if (!a.Mask) {
    ip = Unmap(ip);
    return Prefix{ip, Width(ip)};
  }
  const int bits = MaskLength(*a.Mask);
  if (a.Mask->size() * 8 == 32) ip = Unmap(ip);
  // A 4-byte IP with a 16-byte mask of 64 ones would give an impossible /64 on IPv4, so it is
  // dropped.
  if (bits > Width(ip)) return std::nullopt;
  return Prefix{ip, bits};
}

bool LinkLocalUnicast(const IPAddr& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return ip.to_v6().is_link_local();
}

Result<Prefix> Pick(const Interface& i, const std::optional<IPAddr>& destination, bool v4) {
  std::optional<Prefix> fallback;
  for (const auto& p : i.Addresses) {
    if (p.Addr.is_v4() != v4) continue;
    if (!fallback && !LinkLocalUnicast(p.Addr)) {
      fallback = p;
      if (!destination) break;
    }
    if (destination && p.Contains(*destination)) return p;
  }
  if (fallback) return *fallback;
  return Fail(ErrAddrNotFound());
}

std::vector<uint8_t> SockaddrIP(const sockaddr* sa) {
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return {p, p + 4};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin6_addr);
    return {p, p + 16};
  }
  return {};
}

int MtuOf(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

}  // namespace

namespace {

// Whether a and b agree in their first `bits` bits, byte by byte as Masked clears them: the
// listeners test every client against the allowed prefixes, and this allocates nothing.
template <size_t N>
bool SameLeadingBits(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, int bits) {
  for (size_t i = 0; i < N; ++i) {
    // For bits = 20 over four bytes, keep runs 8, 8, 4, 0; shifting 0xff00 right by 4 gives
    // 0x0ff0, whose low byte 0xf0 is the mask.
    const int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    const auto mask = static_cast<unsigned char>(0xff00 >> keep);
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool Prefix::Contains(const IPAddr& raw) const {
  const IPAddr ip = Unmap(raw);
  if (ip.is_v4() != Addr.is_v4()) return false;
  if (ip.is_v4()) return SameLeadingBits(ip.to_v4().to_bytes(), Addr.to_v4().to_bytes(), Bits);
  return SameLeadingBits(ip.to_v6().to_bytes(), Addr.to_v6().to_bytes(), Bits);
}

Prefix Prefix::Masked() const {
  auto b = BytesOf(Addr);
  for (size_t i = 0; i < b.size(); ++i) {
    const int keep = std::clamp(Bits - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return Prefix{FromBytes(b), Bits};
}

std::string Prefix::String() const { return fmt::format("{}/{}", Addr.to_string(), Bits); }

bool Interface::Up() const { return (Flags & IFF_UP) != 0; }

Result<Prefix> Interface::PickIPv4Addr(const std::optional<IPAddr>& destination) const {
  return Pick(*this, destination, true);
}
Result<Prefix> Interface::PickIPv6Addr(const std::optional<IPAddr>& destination) const {
  return Pick(*this, destination, false);
}

Error ErrIfaceNotFound() { return Error("interface not found", ErrorKind::kNotFound); }
Error ErrAddrNotFound() { return Error("addr not found", ErrorKind::kNotFound); }

SnapshotPtr Snapshot::Build(std::vector<RawInterface> raw) {
  auto s = std::make_shared<Snapshot>();
  for (auto& r : raw) {
    // An unset list drops the interface altogether; an empty one still allows lookup by name.
    if (!r.Addresses) continue;
    auto i = std::make_shared<Interface>();
    i->Index = r.Index;
    i->MTU = r.MTU;
    i->Name = r.Name;
    i->HardwareAddr = std::move(r.HardwareAddr);
    i->Flags = r.Flags;
    for (const auto& a : *r.Addresses) {
      if (auto p = ToPrefix(a)) i->Addresses.push_back(*p);
    }
    InterfacePtr ptr = i;
    s->if_map_by_name_[ptr->Name] = ptr;
    // Interfaces that are down can be found by name only.
    if (!ptr->Up()) continue;
    for (const auto& p : ptr->Addresses) {
      // When two interfaces share an address or a subnet, the later one in raw replaces the
      // earlier.
      s->if_map_by_addr_[p.Addr] = ptr;
      s->if_table_[p.Masked()] = ptr;
    }
  }
  return s;
}

Result<InterfacePtr> Snapshot::ResolveInterface(const std::string& name) const {
  if (auto it = if_map_by_name_.find(name); it != if_map_by_name_.end()) return it->second;
  return Fail(ErrIfaceNotFound());
}

Result<InterfacePtr> Snapshot::ResolveInterfaceByAddr(const IPAddr& raw) const {
  const IPAddr addr = Unmap(raw);
  if (auto it = if_map_by_addr_.find(addr); it != if_map_by_addr_.end()) return it->second;
  const InterfacePtr* best = nullptr;
  int bestBits = -1;
  for (const auto& [prefix, i] : if_table_) {
    if (prefix.Bits > bestBits && prefix.Contains(addr)) {
      best = &i;
      bestBits = prefix.Bits;
    }
  }
  if (best) return *best;
  return Fail(ErrIfaceNotFound());
}

bool Snapshot::IsLocalIp(const IPAddr& addr) const { return if_map_by_addr_.contains(Unmap(addr)); }

Result<std::vector<RawInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Failf("route ip+net: {}", std::strerror(errno));
  std::vector<RawInterface> out;
  // The list has an entry per address, so names repeat; the map gives a name's index in out, which
  // stays valid when out grows, as a pointer would not.
  std::map<std::string, size_t> at;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    const std::string name = e->ifa_name ? e->ifa_name : "";
    auto [it, fresh] = at.try_emplace(name, out.size());
    if (fresh) {
      RawInterface r;
      r.Name = name;
      r.Index = static_cast<int>(::if_nametoindex(name.c_str()));
      r.MTU = MtuOf(name);
      r.Flags = e->ifa_flags;
      r.Addresses = std::vector<RawAddress>{};
      out.push_back(std::move(r));
    }
    RawInterface& r = out[it->second];
    if (e->ifa_addr == nullptr) continue;
    // These entries carry the hardware address and no IP; they may come before or after the
    // interface's IP entries.
    if (e->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
      r.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    auto ip = SockaddrIP(e->ifa_addr);
    if (ip.empty()) continue;
    RawAddress a{ip, std::nullopt};
    // A missing or odd-sized mask leaves a.Mask unset, and ToPrefix then makes a prefix of one
    // host.
    if (auto mask = SockaddrIP(e->ifa_netmask); mask.size() == ip.size()) a.Mask = std::move(mask);
    r.Addresses->push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

Cache& Default() {
  // Built on first use, under the language's guard against concurrent initialization, and not
  // destroyed at exit, so the reference stays usable in static destructors.
  static auto* cache = new Cache(SystemInterfaces);
  return *cache;
}

}  // namespace zelk::iface
