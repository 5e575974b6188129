// The kernel's one persistent file, cache.db in the home directory: the chosen member of each
// select group, fake-IP assignments, download ETags, subscription info and a bounded
// free-form storage. Every operation is best-effort: failures are logged with "[CacheFile] "
// and swallowed, and when the file cannot be opened every operation quietly does nothing.
// Any task may call any operation at any time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/profile/cachefile/records.h"
#include "kernel/component/profile/cachefile/store.h"

namespace zelk::cachefile {

class CacheFile;

// The fake-IP side of the file for one pool: "fakeip" for an IPv4 range, "fakeip6" otherwise;
// both directions (host to address, address to host) share the bucket.
class FakeIpStore {
 public:
  FakeIpStore(CacheFile* file, Bucket bucket) : file_(file), bucket_(bucket) {}

  // Found only for a stored value of 4 (IPv4) or 16 (IPv6) bytes.
  std::optional<netio::IPAddr> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const netio::IPAddr& ip);
  std::optional<std::string> GetByIP(const netio::IPAddr& ip) const;
  void PutByIP(const netio::IPAddr& ip, std::string_view host);
  // Deletes the address entry and the host entry it names.
  void DelByIP(const netio::IPAddr& ip);
  // Empties this view's bucket; the only failure handed to the caller.
  Result<void> FlushFakeIP();

  CacheFile& File() const { return *file_; }
  Bucket BucketOf() const { return bucket_; }

 private:
  CacheFile* file_;
  Bucket bucket_;
};

// The address as stored: 4 bytes for IPv4, 16 for everything else.
std::string AddressBytes(const netio::IPAddr& ip);

inline constexpr size_t kStorageMaxKeyBytes = 64;
inline constexpr size_t kStorageMaxDataBytes = 1048576;
inline constexpr size_t kStorageMaxEntries = 16384;

class CacheFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (or creates) the file. A file that is no store (or a damaged one) is deleted and
  // created anew; any other failure gives a CacheFile without a store.
  static std::shared_ptr<CacheFile> Open(std::string path, std::chrono::milliseconds lockWait = std::chrono::seconds(1),
                                         Clock now = std::chrono::system_clock::now);

  // Whether a store is open.
  bool HasStore() const;
  const std::string& Path() const { return path_; }

  // With the selection switch on: group -> member.
  void SetSelected(std::string_view group, std::string_view member);
  // No map with the switch off or no store; otherwise every stored pair.
  std::optional<std::map<std::string, std::string>> SelectedMap() const;

  void SetETagWithHash(std::string_view url, const EtagWithHash& record);
  // An all-zero record when none is stored; the fields that decode otherwise.
  EtagWithHash GetETagWithHash(std::string_view url) const;

  void SetSubscriptionInfo(std::string_view provider, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view provider) const;

  // At most 64-byte keys and 1 MiB of data; the oldest entries are evicted to keep the bucket
  // within 16,384 entries and 1 MiB of data in all.
  void SetStorage(std::string_view key, std::string_view data);
  // An entry that does not decode is logged, deleted and reported as none.
  std::optional<std::string> GetStorage(std::string_view key);
  void DeleteStorage(std::string_view key);

  // Closes the store; later operations do nothing.
  Result<void> Close();

  cachefile::FakeIpStore FakeIpStore() { return cachefile::FakeIpStore(this, Bucket::FakeIP); }
  cachefile::FakeIpStore FakeIpStore6() { return cachefile::FakeIpStore(this, Bucket::FakeIP6); }

 private:
  friend class cachefile::FakeIpStore;
  CacheFile(std::string path, std::unique_ptr<Store> store, Clock now)
      : path_(std::move(path)), store_(std::move(store)), now_(std::move(now)) {}

  // Runs fn in a read transaction when a store is open; false when none is.
  bool view(const std::function<Result<void>(Txn&)>& fn, Result<void>* out = nullptr) const;
  // Runs fn in a batched write; logs "write cache to %s failed" on failure.
  void update(std::function<Result<void>(Txn&)> fn);
  // The raw result of a batched write; no store counts as success.
  Result<void> write(std::function<Result<void>(Txn&)> fn);

  const std::string path_;
  // Operations share the store; Close takes it away.
  mutable std::shared_mutex mu_;
  std::unique_ptr<Store> store_;
  Clock now_;
};

// The process's cache file (cache.db in the home directory), opened on first use.
CacheFile& Cache();

}  // namespace zelk::cachefile
