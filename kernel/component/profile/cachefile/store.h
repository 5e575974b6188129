// The cache file's store: one LMDB environment in a single file with a fixed set of named
// databases (the buckets). Reads run in read transactions side by side; writes are coalesced:
// callers that arrive while a commit is running are committed together in the next one, each
// in a nested transaction of its own so that one failing write does not undo the others, and
// when the shared commit fails each write is run again alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

struct MDB_env;
struct MDB_txn;

namespace zelk::cachefile {

enum class Bucket : int { Selected, FakeIP, FakeIP6, ETag, SubscriptionInfo, Storage, kCount };
std::string_view BucketName(Bucket b);

// One transaction, valid only inside the function it is handed to. Views it returns point into
// the store and are valid until that function returns.
class Txn {
 public:
  std::optional<std::string_view> Get(Bucket b, std::string_view key) const;
  Result<void> Put(Bucket b, std::string_view key, std::string_view value);
  // Deleting a missing key succeeds.
  Result<void> Del(Bucket b, std::string_view key);
  // Every pair in key order.
  Result<void> ForEach(Bucket b, const std::function<void(std::string_view, std::string_view)>& fn) const;
  // Removes every pair of the bucket.
  Result<void> Clear(Bucket b);

 private:
  friend class Store;
  Txn(MDB_txn* txn, const unsigned* dbis) : txn_(txn), dbis_(dbis) {}
  MDB_txn* txn_;
  const unsigned* dbis_;
};

class Store {
 public:
  // Why an open failed: the file is no store of ours (not one, damaged, another version), or
  // anything else (the lock wait ran out, no permission...).
  struct OpenError {
    bool invalidFile = false;
    Error error;
  };
  // Opens or creates the file (mode 0666 before the umask), waiting up to lockWait for the
  // exclusive lock that another process may hold.
  static std::expected<std::unique_ptr<Store>, OpenError> Open(const std::string& path,
                                                               std::chrono::milliseconds lockWait);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<void> View(const std::function<Result<void>(Txn&)>& fn) const;
  Result<void> Batch(std::function<Result<void>(Txn&)> fn);
  const std::string& Path() const { return path_; }

 private:
  struct Call {
    std::function<Result<void>(Txn&)> fn;
    Result<void> result;
    bool done = false;
  };
  Store(std::string path, int lockFd, MDB_env* env);
  void runBatch(const std::vector<Call*>& calls);
  Result<void> runAlone(Call& call);

  const std::string path_;
  int lock_fd_;
  MDB_env* env_;
  unsigned dbis_[static_cast<int>(Bucket::kCount)] = {};

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call*> pending_;
  bool committing_ = false;
};

}  // namespace zelk::cachefile
