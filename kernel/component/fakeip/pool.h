// A fake-IP pool: hands out addresses of a private range to host names, in ascending order and
// again from the start once the range is used up (the new holder takes the address from the
// old one), and maps them back. The mappings live in a store (memory or cache file); a
// persistent pool also saves where it stopped, so that it continues there after a restart.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/component/fakeip/store.h"

namespace zelk::cachefile {
class CacheFile;
}

namespace zelk::fakeip {

// An address range: an address and a prefix length (the address need not be the network's).
struct Prefix {
  IPAddr Addr;
  int Bits = 0;

  // "address/length"; nullopt when it is not one.
  static std::optional<Prefix> Parse(std::string_view text);
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

class Pool;
using PoolPtr = std::shared_ptr<Pool>;
// What New and NewOnFile share; a null file is the process's.
Result<PoolPtr> newPool(const Prefix& ipnet, int size, bool persistence, std::shared_ptr<cachefile::CacheFile> file);

// The capacity the configuration gives every pool.
inline constexpr int kDefaultPoolSize = 1000;

// Fails with "ipnet don't have valid ip" when the range has fewer than three addresses to
// hand out (an IPv4 range needs at least a /29). A persistent pool keeps its mappings in the
// process's cache file, a memory pool in two caches of `size` entries each.
Result<PoolPtr> New(const Prefix& ipnet, int size, bool persistence);
// A persistent pool on the given cache file instead of the process's.
Result<PoolPtr> NewOnFile(const Prefix& ipnet, std::shared_ptr<cachefile::CacheFile> file);

class Pool {
 public:
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The host's address (host lower-cased), allocating one when it has none.
  IPAddr Lookup(const std::string& host);
  std::optional<std::string> LookBack(const IPAddr& ip);
  bool Exist(const IPAddr& ip);

  IPAddr Gateway() const { return gateway_; }
  // The last address of the range; never handed out.
  IPAddr Broadcast() const { return last_; }
  Prefix IPNet() const { return ipnet_; }

  // Copies the other pool's mappings into this one's store (memory into memory only).
  void CloneFrom(Pool& other);
  // Forgets every mapping and starts again at the first address; on a store error nothing
  // else changes.
  Result<void> FlushFakeIP();
  // Saves where allocation stopped (persistent store only).
  void StoreState();

 private:
  friend Result<PoolPtr> newPool(const Prefix& ipnet, int size, bool persistence,
                                 std::shared_ptr<cachefile::CacheFile> file);
  Pool() = default;
  IPAddr get(const std::string& host);
  void restoreState();
  Result<void> flush();

  IPAddr gateway_;
  IPAddr first_;
  IPAddr last_;
  IPAddr offset_;
  bool cycle_ = false;
  std::mutex mux_;
  Prefix ipnet_;
  std::unique_ptr<store> store_;
  bool persistent_ = false;
};

}  // namespace zelk::fakeip
