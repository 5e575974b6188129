/*
 * Keeps small runtime state on disk in one Store: selected group members, ETags, subscription
 * info, stored payloads and fake IP mappings, sorted into buckets. Reads go through view, writes
 * through write or update; these hold mu_ shared while the store works, and Close alone takes it
 * exclusively. With no store, after a failed open or after Close, reads come back empty and writes
 * do nothing. Write closures capture copies of their arguments, so they do not depend on the
 * caller's string views.
 */
#include "kernel/component/profile/cachefile/cachefile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/profile/profile.h"

namespace zelk::cachefile {

std::string AddressBytes(const netio::IPAddr& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const auto b = ip.to_v6().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// ---- Opening

std::shared_ptr<CacheFile> CacheFile::Open(std::string path, std::chrono::milliseconds lockWait, Clock now) {
  auto opened = Store::Open(path, lockWait);
  std::optional<Error> err;
  // Only a file the store reports as invalid is deleted; after other failures it stays on disk and
  // the cache runs without a store.
  if (!opened && opened.error().invalidFile) {
    // ENOENT counts as success, since the file being gone is all the retry needs.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = Error(std::strerror(errno));
      log::Warnln("[CacheFile] remove invalid cache file error: {}", err->Message());
    } else {
      ::unlink((path + "-lock").c_str());
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      // Tried once more only. If this fails too, err is still empty and takes the new error below.
      opened = Store::Open(path, lockWait);
    }
  }
  std::unique_ptr<Store> store;
  if (opened) {
    store = std::move(*opened);
  } else if (!err) {
    err = opened.error().error;
  }
  if (!store) log::Warnln("[CacheFile] can't open cache file: {}", err->Message());
  // The object is returned even when store is null, so callers get a usable cache that keeps
  // nothing.
  return std::shared_ptr<CacheFile>(new CacheFile(std::move(path), std::move(store), std::move(now)));
}

// The first call opens the file and other threads arriving meanwhile wait for it. It is not opened
// again, so after Close this instance stays without a store.
CacheFile& Cache() {
  static std::once_flag once;
  static std::shared_ptr<CacheFile> cache;
  std::call_once(once, [] { cache = CacheFile::Open(api::Path().Cache()); });
  return *cache;
}

// Only a snapshot: Close may drop the store once the lock is released, which is why view and write
// check store_ again under their own lock.
bool CacheFile::HasStore() const {
  std::shared_lock lock(mu_);
  return store_ != nullptr;
}

Result<void> CacheFile::Close() {
  // Waits for running transactions to finish before the store is destroyed. Calling Close from a
  // closure given to view would therefore wait for itself.
  std::unique_lock lock(mu_);
  store_.reset();
  return {};
}

// ---- Transactions

bool CacheFile::view(const std::function<Result<void>(Txn&)>& fn, Result<void>* out) const {
  std::shared_lock lock(mu_);
  // False means just that there was no store and fn did not run. An error from the transaction
  // still returns true and goes to out, or is dropped when out is null.
  if (!store_) return false;
  auto r = store_->View(fn);
  if (out) *out = std::move(r);
  return true;
}

Result<void> CacheFile::write(std::function<Result<void>(Txn&)> fn) {
  std::shared_lock lock(mu_);
  // No store counts as success, so FlushFakeIP, for one, reports no error when there is nothing to
  // clear.
  if (!store_) return {};
  return store_->Batch(std::move(fn));
}

void CacheFile::update(std::function<Result<void>(Txn&)> fn) {
  if (auto r = write(std::move(fn)); !r) {
    log::Warnln("[CacheFile] write cache to {} failed: {}", path_, r.error().Message());
  }
}

// ---- Selections, ETags, subscription info

void CacheFile::SetSelected(std::string_view group, std::string_view member) {
  // Read on every call, so a change of the setting applies at once. Turning it off hides the saved
  // selections from SelectedMap but does not delete them.
  if (!profile::StoreSelected.Load()) return;
  update([group = std::string(group), member = std::string(member)](Txn& t) {
    return t.Put(Bucket::Selected, group, member);
  });
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() const {
  if (!profile::StoreSelected.Load()) return std::nullopt;
  std::map<std::string, std::string> out;
  if (!view([&](Txn& t) {
        return t.ForEach(Bucket::Selected,
                         [&](std::string_view k, std::string_view v) { out.emplace(std::string(k), std::string(v)); });
      })) {
    return std::nullopt;
  }
  return out;
}

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  update(
      [url = std::string(url), value = EncodeEtagWithHash(record)](Txn& t) { return t.Put(Bucket::ETag, url, value); });
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) const {
  EtagWithHash out;
  view([&](Txn& t) -> Result<void> {
    // A record that cannot be decoded raises no error, and a missing one leaves the default
    // EtagWithHash.
    if (auto v = t.Get(Bucket::ETag, url)) (void)DecodeEtagWithHash(*v, out);
    return {};
  });
  return out;
}

void CacheFile::SetSubscriptionInfo(std::string_view provider, std::string_view info) {
  update([provider = std::string(provider), info = std::string(info)](Txn& t) {
    return t.Put(Bucket::SubscriptionInfo, provider, info);
  });
}

std::string CacheFile::GetSubscriptionInfo(std::string_view provider) const {
  std::string out;
  view([&](Txn& t) -> Result<void> {
    // A missing entry, an empty one and an absent store all give an empty string, so the caller
    // cannot tell them apart.
    if (auto v = t.Get(Bucket::SubscriptionInfo, provider)) out = std::string(*v);
    return {};
  });
  return out;
}

// ---- Storage

void CacheFile::SetStorage(std::string_view key, std::string_view data) {
  // Both limits are checked before anything is written, so a refused call leaves the older value
  // of the key in place.
  if (key.size() > kStorageMaxKeyBytes) {
    log::Warnln("[CacheFile] skip storage for key {}: key exceeds {} bytes", key, kStorageMaxKeyBytes);
    return;
  }
  if (data.size() > kStorageMaxDataBytes) {
    log::Warnln("[CacheFile] skip storage for key {}: payload exceeds {} bytes", key, kStorageMaxDataBytes);
    return;
  }
  // Stamped with the current time, which decides the order of eviction: writing a key again makes
  // it the youngest.
  std::string encoded = EncodeStorageData({std::string(data), now_()});
  update([key = std::string(key), encoded = std::move(encoded), size = data.size()](Txn& t) -> Result<void> {
    struct Entry {
      std::string key;
      StorageData data;
    };
    // Gathered first and deleted after the walk, so the bucket does not change under ForEach.
    std::vector<std::string> corrupted;
    std::vector<Entry> others;
    size_t count = 0, total = 0;
    auto walked = t.ForEach(Bucket::Storage, [&](std::string_view k, std::string_view v) {
      auto d = DecodeStorageData(v);
      if (!d) {
        log::Warnln("[CacheFile] drop corrupted storage entry {}: {}", k, d.error().Message());
        corrupted.emplace_back(k);
        return;
      }
      // The old value of this key is about to be replaced, so it takes up no room and is no
      // candidate for eviction.
      if (k == key) return;
      ++count;
      total += d->Data.size();
      others.push_back({std::string(k), std::move(*d)});
    });
    if (!walked) return walked;
    for (const auto& k : corrupted) {
      if (auto ok = t.Del(Bucket::Storage, k); !ok) return ok;
    }
    // Oldest first; entries of the same time go by key, so the order is definite.
    std::sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
      if (a.data.Time != b.data.Time) return a.data.Time < b.data.Time;
      return a.key < b.key;
    });
    for (const auto& e : others) {
      // Stops as soon as the payload fits and a slot is free. With a limit of 100 bytes, 90 in use
      // and 20 to add, evicting an oldest entry of 15 leaves 20 + 75 = 95, which fits. The count
      // must be strictly below the maximum because the new entry takes one slot. Only payload
      // bytes are counted, not keys.
      if (size + total <= kStorageMaxDataBytes && count < kStorageMaxEntries) break;
      if (auto ok = t.Del(Bucket::Storage, e.key); !ok) return ok;
      log::Infoln("[CacheFile] evict storage entry {} to make room for {}", e.key, key);
      --count;
      total -= e.data.Data.size();
    }
    return t.Put(Bucket::Storage, key, encoded);
  });
}

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  std::optional<std::string> out;
  Result<void> r;
  if (!view(
          [&](Txn& t) -> Result<void> {
            auto v = t.Get(Bucket::Storage, key);
            if (!v) return {};
            auto d = DecodeStorageData(*v);
            if (!d) return Fail(d.error());
            out = std::move(d->Data);
            return {};
          },
          &r)) {
    return std::nullopt;
  }
  // A failed read deletes the entry, so the next call finds nothing instead of failing again. This
  // has to wait until view has returned: DeleteStorage locks mu_ too, and a thread must not lock a
  // shared mutex it already holds.
  if (!r) {
    log::Warnln("[CacheFile] read cache for key {} failed: {}", key, r.error().Message());
    DeleteStorage(key);
    return std::nullopt;
  }
  return out;
}

void CacheFile::DeleteStorage(std::string_view key) {
  if (auto r = write([key = std::string(key)](Txn& t) { return t.Del(Bucket::Storage, key); }); !r) {
    log::Warnln("[CacheFile] delete cache from {} failed: {}", path_, r.error().Message());
  }
}

// ---- Fake IP

std::optional<netio::IPAddr> FakeIpStore::GetByHost(std::string_view host) const {
  std::optional<netio::IPAddr> out;
  file_->view([&](Txn& t) -> Result<void> {
    auto v = t.Get(bucket_, host);
    // The length of the value gives the family; any length but 4 or 16 counts as no entry.
    if (v && v->size() == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), v->data(), 4);
      out = netio::IPAddr(boost::asio::ip::address_v4(b));
    } else if (v && v->size() == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), v->data(), 16);
      out = netio::IPAddr(boost::asio::ip::address_v6(b));
    }
    return {};
  });
  return out;
}

// Stores only the way from host to address. The way back needs PutByIP, so a full mapping takes
// both calls.
void FakeIpStore::PutByHost(std::string_view host, const netio::IPAddr& ip) {
  file_->update([bucket = bucket_, host = std::string(host), bytes = AddressBytes(ip)](Txn& t) {
    return t.Put(bucket, host, bytes);
  });
}

std::optional<std::string> FakeIpStore::GetByIP(const netio::IPAddr& ip) const {
  std::optional<std::string> out;
  file_->view([&](Txn& t) -> Result<void> {
    if (auto v = t.Get(bucket_, AddressBytes(ip))) out = std::string(*v);
    return {};
  });
  return out;
}

void FakeIpStore::PutByIP(const netio::IPAddr& ip, std::string_view host) {
  file_->update([bucket = bucket_, bytes = AddressBytes(ip), host = std::string(host)](Txn& t) {
    return t.Put(bucket, bytes, host);
  });
}

void FakeIpStore::DelByIP(const netio::IPAddr& ip) {
  file_->update([bucket = bucket_, bytes = AddressBytes(ip)](Txn& t) -> Result<void> {
    std::string host;
    // The host must be copied out before the delete below removes the record that names it.
    // Without that record only the address key is deleted, as nothing leads to the host key.
    if (auto v = t.Get(bucket, bytes)) host = std::string(*v);
    auto first = t.Del(bucket, bytes);
    if (!host.empty()) return t.Del(bucket, host);
    return first;
  });
}

// Clears both directions at once, as they share the bucket, and returns the error to the caller
// where the other writers here only log it.
Result<void> FakeIpStore::FlushFakeIP() {
  return file_->write([bucket = bucket_](Txn& t) { return t.Clear(bucket); });
}

}  // namespace zelk::cachefile
