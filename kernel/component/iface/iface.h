// The machine's network interfaces, kept as one read-only snapshot indexed by name, by
// address and by prefix (longest match). A snapshot (or the failure to list the interfaces)
// is served for 20 s unless flushed; only one task builds at a time and the callers that
// arrive meanwhile share its result. The listing runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/singledo/singledo.h"

namespace zelk::iface {

using IPAddr = netio::IPAddr;
template <class T>
using Task = boost::asio::awaitable<T>;

// An address with a prefix length; the address is kept as the system reports it.
struct Prefix {
  IPAddr Addr;
  int Bits = 0;
  bool Contains(const IPAddr& ip) const;
  // The prefix's network: the address with the bits past the length cleared.
  Prefix Masked() const;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend auto operator<=>(const Prefix& a, const Prefix& b) {
    if (a.Addr != b.Addr) return a.Addr < b.Addr ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.Bits <=> b.Bits;
  }
};

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  unsigned Flags = 0;  // the system's IFF_* flags
  std::vector<Prefix> Addresses;

  bool Up() const;
  // The first prefix of the family that contains the destination, else the first one that
  // is not link-local; "addr not found" when there is neither.
  Result<Prefix> PickIPv4Addr(const std::optional<IPAddr>& destination) const;
  Result<Prefix> PickIPv6Addr(const std::optional<IPAddr>& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;

Error ErrIfaceNotFound();  // "interface not found"
Error ErrAddrNotFound();   // "addr not found"

// What the system reports of one interface, before it is indexed.
struct RawAddress {
  std::vector<uint8_t> IP;                   // 4 or 16 bytes
  std::optional<std::vector<uint8_t>> Mask;  // absent for a bare address
};
struct RawInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  unsigned Flags = 0;
  Result<std::vector<RawAddress>> Addresses;  // a failure leaves the interface out
};
using Lister = std::function<Result<std::vector<RawInterface>>()>;

// The system's interfaces (getifaddrs).
Result<std::vector<RawInterface>> SystemInterfaces();

class Snapshot {
 public:
  static std::shared_ptr<const Snapshot> Build(std::vector<RawInterface> raw);

  const std::map<std::string, InterfacePtr>& ByName() const { return if_map_by_name_; }
  Result<InterfacePtr> ResolveInterface(const std::string& name) const;
  Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& addr) const;
  bool IsLocalIp(const IPAddr& addr) const;

 private:
  std::map<std::string, InterfacePtr> if_map_by_name_;
  std::map<IPAddr, InterfacePtr> if_map_by_addr_;
  std::map<Prefix, InterfacePtr> if_table_;  // keyed by the masked prefix
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

inline constexpr auto kValidity = std::chrono::seconds(20);

// The snapshot holder; Clock is substituted by tests.
template <class Clock = std::chrono::steady_clock>
class BasicCache {
 public:
  explicit BasicCache(Lister lister, std::chrono::nanoseconds validity = kValidity)
      : lister_(std::move(lister)), single_(validity) {}

  Task<Result<SnapshotPtr>> getCache() {
    auto [snap, err, shared] = co_await single_.Do([this]() -> Task<Result<SnapshotPtr>> {
      auto raw = co_await RunBlocking(lister_);
      if (!raw) co_return Fail(raw.error());
      co_return Snapshot::Build(std::move(*raw));
    });
    if (err) co_return Fail(*err);
    co_return snap;
  }
  void FlushCache() { single_.Reset(); }

  Task<Result<std::map<std::string, InterfacePtr>>> Interfaces() {
    auto s = co_await getCache();
    if (!s) co_return Fail(s.error());
    co_return (*s)->ByName();
  }
  Task<Result<InterfacePtr>> ResolveInterface(std::string name) {
    auto s = co_await getCache();
    if (!s) co_return Fail(s.error());
    co_return (*s)->ResolveInterface(name);
  }
  Task<Result<InterfacePtr>> ResolveInterfaceByAddr(IPAddr addr) {
    auto s = co_await getCache();
    if (!s) co_return Fail(s.error());
    co_return (*s)->ResolveInterfaceByAddr(addr);
  }
  Task<Result<bool>> IsLocalIp(IPAddr addr) {
    auto s = co_await getCache();
    if (!s) co_return Fail(s.error());
    co_return (*s)->IsLocalIp(addr);
  }

 private:
  Lister lister_;
  singledo::Single<SnapshotPtr, Clock> single_;
};
using Cache = BasicCache<>;

// The process's cache over the system's interfaces.
Cache& Default();
inline void FlushCache() { Default().FlushCache(); }
inline Task<Result<std::map<std::string, InterfacePtr>>> Interfaces() { return Default().Interfaces(); }
inline Task<Result<InterfacePtr>> ResolveInterface(std::string name) {
  return Default().ResolveInterface(std::move(name));
}
inline Task<Result<InterfacePtr>> ResolveInterfaceByAddr(IPAddr addr) { return Default().ResolveInterfaceByAddr(addr); }
inline Task<Result<bool>> IsLocalIp(IPAddr addr) { return Default().IsLocalIp(addr); }

}  // namespace zelk::iface
