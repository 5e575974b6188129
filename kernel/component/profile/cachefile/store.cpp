/*
 * Keeps each bucket as a named LMDB database in one file that a single holder locks with flock.
 * Open takes the lock, has a child process walk the file for damage, and only then opens the
 * environment and the bucket handles that later transactions use. View runs a function on a read
 * snapshot. Batch queues write functions from many threads; one of the waiting threads commits a
 * group of them together through runBatch, and each caller gets its own result.
 */
#include "kernel/component/profile/cachefile/store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

namespace zelk::cachefile {
namespace {

constexpr size_t kMapSize = size_t{256} << 20;  // address space only; the file grows as used
constexpr size_t kMaxBatch = 1000;

Error MdbError(int rc) { return Error(mdb_strerror(rc)); }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
// Points into LMDB's map without copying: valid only until the transaction ends or, in a write
// transaction, until the next write.
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

// These codes mean the contents are no usable store. Other failures, such as a full disk or
// missing permission, must not be listed, because the caller deletes a file reported as invalid.
bool InvalidFile(int rc) {
  return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED || rc == MDB_PAGE_NOTFOUND;
}

// Turns an exception into a failed result, so the callers below still reach their commit or abort,
// and one caller's exception cannot surface in the thread that happens to run its batch.
Result<void> Invoke(const std::function<Result<void>(Txn&)>& fn, Txn& txn) {
  try {
    return fn(txn);
  } catch (...) {
    return Fail(ErrorFromException(std::current_exception()));
  }
}

// Reads every page of every database of the file and tells whether that went through. LMDB
// trusts its pages, and a damaged page can make it read outside the map or ask for absurd
// amounts of memory, so the walk runs in a child process: a crash there only marks the file
// as damaged. Run before the file is opened for use, while we hold its lock.
bool WalksCleanly(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return true;  // new: nothing to check
  const pid_t pid = ::fork();
  if (pid < 0) return true;  // cannot check: open it as it is
  if (pid == 0) {
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    MDB_dbi main = 0;
    // MDB_NOLOCK leaves LMDB's own lock file alone; the flock held by the parent already keeps
    // other stores out. A file with more than 64 named databases fails the walk.
    if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 64) != 0 ||
        mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0) != 0 ||
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &main) != 0) {
      ::_exit(1);
    }
    // Adding up the value bytes touches the pages they lie on, so a bad page shows up here. The
    // sum is used in the final condition so that the reads cannot be optimised away.
    unsigned sum = 0;
    MDB_envinfo info{};
    MDB_stat stat{};
    mdb_env_info(env, &info);
    mdb_env_stat(env, &stat);
    const auto* map = static_cast<const unsigned char*>(info.me_mapaddr);
    // A value stored on overflow pages starts right after their 16-byte page header, whose page
    // count must fit the value and the file (deleting the value frees that many pages).
    const auto valueSound = [&](const MDB_val& v) {
      const auto* data = static_cast<const unsigned char*>(v.mv_data);
      const size_t offset = static_cast<size_t>(data - map);
      // With 4096-byte pages, a value at offset 20496 = 5 * 4096 + 16 is taken as starting on
      // overflow page 5. In a leaf the bytes after the header hold the entry index, so no value
      // starts there.
      if (offset % stat.ms_psize != 16) return true;  // stored inside a leaf page
      uint64_t pgno = 0;
      uint16_t flags = 0;
      uint32_t pages = 0;
      std::memcpy(&pgno, data - 16, 8);
      std::memcpy(&flags, data - 6, 2);
      std::memcpy(&pages, data - 4, 4);
      // Rounds up to whole pages, header included. With 4096-byte pages 4080 bytes need (4080 + 16
      // + 4095) / 4096 = 1 page, and 4081 bytes need 2.
      const uint64_t need = (v.mv_size + 16 + stat.ms_psize - 1) / stat.ms_psize;
      return (flags & 0x04) != 0 && pgno == offset / stat.ms_psize && pages == need &&
             pgno + pages <= info.me_last_pgno + 1;
    };
    // With named set, each key of the main database must itself open as a database, which is then
    // walked as well. Early returns leave cursors open, as the child exits right after.
    const auto walk = [&](MDB_dbi dbi, bool named) {
      MDB_cursor* cur = nullptr;
      if (mdb_cursor_open(txn, dbi, &cur) != 0) return false;
      MDB_val k{}, v{};
      int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
      for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        if (!valueSound(v)) return false;
        for (size_t i = 0; i < v.mv_size; ++i) sum += static_cast<const unsigned char*>(v.mv_data)[i];
        if (named) {
          const std::string name(static_cast<const char*>(k.mv_data), k.mv_size);
          MDB_dbi sub = 0;
          if (mdb_dbi_open(txn, name.c_str(), 0, &sub) != 0) return false;
          MDB_cursor* inner = nullptr;
          if (mdb_cursor_open(txn, sub, &inner) != 0) return false;
          MDB_val ik{}, iv{};
          int irc = mdb_cursor_get(inner, &ik, &iv, MDB_FIRST);
          for (; irc == 0; irc = mdb_cursor_get(inner, &ik, &iv, MDB_NEXT)) {
            if (!valueSound(iv)) return false;
            for (size_t i = 0; i < iv.mv_size; ++i) sum += static_cast<const unsigned char*>(iv.mv_data)[i];
          }
          mdb_cursor_close(inner);
          // MDB_NOTFOUND is the regular end of a walk; another code means it broke off at a page
          // that could not be read.
          if (irc != MDB_NOTFOUND) return false;
        }
      }
      mdb_cursor_close(cur);
      return rc == MDB_NOTFOUND;
    };
    // The free list: each record is a count of page numbers followed by them, and every page
    // must lie inside the file; a bad count there makes the next write allocate wildly.
    const auto freeListSound = [&] {
      MDB_cursor* cur = nullptr;
      // Handle 0 is LMDB's own free-list database.
      if (mdb_cursor_open(txn, 0, &cur) != 0) return false;
      MDB_val k{}, v{};
      int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
      for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        if (!valueSound(v) || v.mv_size % sizeof(size_t) != 0 || v.mv_size == 0) return false;
        const auto* ids = static_cast<const size_t*>(v.mv_data);
        // The size was checked first, so reading ids[0] stays inside the value. A record of 3
        // pages has a count and 3 numbers: 4 * 8 = 32 bytes on a 64-bit system.
        if ((ids[0] + 1) * sizeof(size_t) != v.mv_size) return false;
        for (size_t i = 1; i <= ids[0]; ++i) {
          if (ids[i] > info.me_last_pgno) return false;
        }
      }
      mdb_cursor_close(cur);
      return rc == MDB_NOTFOUND;
    };
    const bool ok = walk(main, true) && freeListSound() && sum != 0xFFFFFFFFu - 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // A signal only interrupts the wait, so it is repeated. If the child's status cannot be had at
  // all, the file counts as unchecked and is opened, as when fork fails.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return true;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The names are part of the file: after a change, Open would create an empty database under the
// new name and no longer find the old entries.
std::string_view BucketName(Bucket b) {
  switch (b) {
    case Bucket::Selected:
      return "selected";
    case Bucket::FakeIP:
      return "fakeip";
    case Bucket::FakeIP6:
      return "fakeip6";
    case Bucket::ETag:
      return "etag";
    case Bucket::SubscriptionInfo:
      return "subscriptioninfo";
    case Bucket::Storage:
      return "storage";
    case Bucket::kCount:
      break;
  }
  return "";
}

// ---- Txn

std::optional<std::string_view> Txn::Get(Bucket b, std::string_view key) const {
  MDB_val k = Val(key), v{};
  if (key.empty() || mdb_get(txn_, dbis_[static_cast<int>(b)], &k, &v) != 0) return std::nullopt;
  return View(v);
}

Result<void> Txn::Put(Bucket b, std::string_view key, std::string_view value) {
  if (key.empty()) return Fail(Error("key required"));
  MDB_val k = Val(key), v = Val(value);
  if (int rc = mdb_put(txn_, dbis_[static_cast<int>(b)], &k, &v, 0); rc != 0) {
    return Fail(MdbError(rc));
  }
  return {};
}

Result<void> Txn::Del(Bucket b, std::string_view key) {
  if (key.empty()) return {};
  MDB_val k = Val(key);
  const int rc = mdb_del(txn_, dbis_[static_cast<int>(b)], &k, nullptr);
  // A missing key counts as deleted, so callers need not look first.
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail(MdbError(rc));
  return {};
}

// Visits the pairs in byte order of their keys. fn cannot stop the walk and must copy what it
// wants to keep; on failure it may already have seen some pairs.
Result<void> Txn::ForEach(Bucket b, const std::function<void(std::string_view, std::string_view)>& fn) const {
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn_, dbis_[static_cast<int>(b)], &cur); rc != 0) {
    return Fail(MdbError(rc));
  }
  MDB_val k{}, v{};
  int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) fn(View(k), View(v));
  mdb_cursor_close(cur);
  if (rc != MDB_NOTFOUND) return Fail(MdbError(rc));
  return {};
}

Result<void> Txn::Clear(Bucket b) {
  // The 0 empties the database but keeps it and its handle; with 1 the handle in dbis_ would no
  // longer be valid.
  if (int rc = mdb_drop(txn_, dbis_[static_cast<int>(b)], 0); rc != 0) return Fail(MdbError(rc));
  return {};
}

// ---- Store

Store::Store(std::string path, int lockFd, MDB_env* env) : path_(std::move(path)), lock_fd_(lockFd), env_(env) {}

// The environment closes before the lock goes, so the next holder never opens the file while this
// one still has it mapped.
Store::~Store() {
  mdb_env_close(env_);
  ::close(lock_fd_);
}

std::expected<std::unique_ptr<Store>, Store::OpenError> Store::Open(const std::string& path,
                                                                    std::chrono::milliseconds lockWait) {
  const auto fail = [](bool invalid, Error e) { return std::unexpected(OpenError{invalid, std::move(e)}); };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(false, Error(std::strerror(errno)));
  // One process at a time: another one holding the file makes us give up after lockWait.
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  // flock has no timeout, so it is tried every 10 ms. The deadline is checked after an attempt, so
  // even a wait of zero tries once.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return fail(false, Error(std::strerror(err)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail(false, Error("timeout"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  if (!WalksCleanly(path)) {
    ::close(fd);
    return fail(true, Error("file is damaged"));
  }

  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, static_cast<MDB_dbi>(Bucket::kCount) + 2);
  if (rc == 0) rc = mdb_env_set_mapsize(env, kMapSize);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666);
  std::unique_ptr<Store> store;
  if (rc == 0) {
    // From here the store owns fd and env, so the failure path inside this block must not close
    // them itself.
    store.reset(new Store(path, fd, env));
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(env, nullptr, 0, &txn);
    for (int b = 0; rc == 0 && b < static_cast<int>(Bucket::kCount); ++b) {
      const std::string name(BucketName(static_cast<Bucket>(b)));
      rc = mdb_dbi_open(txn, name.c_str(), MDB_CREATE, &store->dbis_[b]);
    }
    if (rc == 0) {
      // Committing also publishes the new handles to later transactions. It frees txn even when it
      // fails, so only the other branch aborts.
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      mdb_txn_abort(txn);
    }
    if (rc == 0) return store;
    return fail(InvalidFile(rc), MdbError(rc));  // the store's destructor closes env and fd
  }
  if (env != nullptr) mdb_env_close(env);
  ::close(fd);
  return fail(InvalidFile(rc), MdbError(rc));
}

Result<void> Store::View(const std::function<Result<void>(Txn&)>& fn) const {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != 0) return Fail(MdbError(rc));
  Txn t(txn, dbis_);
  auto result = Invoke(fn, t);
  // A read transaction has nothing to commit; aborting it just releases the snapshot.
  mdb_txn_abort(txn);
  return result;
}

Result<void> Store::runAlone(Call& call) {
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return Fail(MdbError(rc));
  Txn t(txn, dbis_);
  auto result = Invoke(call.fn, t);
  if (!result) {
    mdb_txn_abort(txn);
    return result;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return Fail(MdbError(rc));
  return {};
}

// Runs each write in a child transaction of one shared parent, so a failing function undoes only
// its own changes: of three calls where the second fails, the first and third are still committed.
// If the shared transaction itself breaks, all of them run again one by one, so a function may run
// twice and must not depend on running once.
void Store::runBatch(const std::vector<Call*>& calls) {
  if (calls.size() == 1) {
    calls.front()->result = runAlone(*calls.front());
    return;
  }
  MDB_txn* parent = nullptr;
  bool usable = mdb_txn_begin(env_, nullptr, 0, &parent) == 0;
  for (size_t i = 0; usable && i < calls.size(); ++i) {
    MDB_txn* child = nullptr;
    if (mdb_txn_begin(env_, parent, 0, &child) != 0) {
      usable = false;
      break;
    }
    Txn t(child, dbis_);
    auto result = Invoke(calls[i]->fn, t);
    if (result) {
      if (int rc = mdb_txn_commit(child); rc != 0) {
        usable = false;  // a failed child commit leaves the parent unusable
        break;
      }
    } else {
      mdb_txn_abort(child);
    }
    calls[i]->result = std::move(result);
  }
  // The results stored so far hold only if this commit succeeds. It frees the parent either way,
  // so the abort below is for the case where it was not tried.
  if (usable && mdb_txn_commit(parent) == 0) return;
  if (usable == false && parent != nullptr) mdb_txn_abort(parent);
  // The shared commit failed: every write runs again on its own.
  for (Call* c : calls) c->result = runAlone(*c);
}

// Blocks until fn has been run and its transaction has ended, which lets the queue point at a Call
// on this stack. fn must not call Batch on the same store: it runs while committing_ is set, so
// the inner call would wait forever.
Result<void> Store::Batch(std::function<Result<void>(Txn&)> fn) {
  Call call{std::move(fn), {}, false};
  std::unique_lock lock(mu_);
  pending_.push_back(&call);
  while (!call.done) {
    if (committing_) {
      cv_.wait(lock);
      continue;
    }
    committing_ = true;
    // With 1500 calls queued, this round takes the first 1000 and a later one the other 500. A
    // thread whose own call is not in its batch loops and waits or commits again.
    const size_t n = std::min(pending_.size(), kMaxBatch);
    std::vector<Call*> batch(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    // Others can queue while the commit runs, which is how the next batch fills up; committing_
    // keeps a second thread from starting one meanwhile.
    lock.unlock();
    runBatch(batch);
    lock.lock();
    for (Call* c : batch) c->done = true;
    committing_ = false;
    // Wakes everyone, because finished callers and the thread that will commit the next batch wait
    // on the same condition.
    cv_.notify_all();
  }
  return std::move(call.result);
}

}  // namespace zelk::cachefile
