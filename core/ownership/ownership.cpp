#include "core/ownership/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"
#include "kernel/common/posix/unique_fd.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::core {
namespace {

std::atomic<uid_t> g_real_uid{::getuid()};
std::atomic<gid_t> g_real_gid{::getgid()};
std::mutex g_root_mu;
std::shared_ptr<const std::string> g_root;  // replaced as a whole
std::atomic<bool> g_pending{false};

std::shared_ptr<const std::string> Root() {
  std::lock_guard lock(g_root_mu);
  return g_root;
}

using Fd = posix::UniqueFd;

bool SameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool IsReclaimableStat(const struct stat& st, uid_t uid) {
  bool kind_ok = S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink < 2);
  return kind_ok && st.st_uid != uid;
}

// The reclaim root: a directory itself (a link to one does not count) owned by uid.
Fd OpenRoot(const std::string& root, uid_t uid) {
  if (root.empty()) return Fd();
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return Fd();
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return Fd();
  return fd;
}

std::vector<std::string> SortedNames(int dir_fd) {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given, so it gets a duplicate of the held one.
  int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return names;
  DIR* d = ::fdopendir(list_fd);
  if (!d) {
    ::close(list_fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Called for every entry with the held descriptor of its directory.
using Visit = std::function<void(int dir_fd, const std::string& name, const std::string& path, const struct stat& st)>;

// Each directory before its contents, names in order. A subdirectory is entered through a
// descriptor opened relative to its parent without following a link, and only when it is
// still the directory that was examined.
void Walk(int dir_fd, const std::string& dir_path, const Visit& visit) {
  for (const auto& name : SortedNames(dir_fd)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = dir_path + "/" + name;
    visit(dir_fd, name, path, st);
    if (!S_ISDIR(st.st_mode)) continue;
    Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!sub.Valid()) continue;
    struct stat now {};
    if (::fstat(sub.Get(), &now) != 0 || !SameEntry(st, now)) continue;
    Walk(sub.Get(), path, visit);
  }
}

}  // namespace

void InitRealIds() {
  g_real_uid = ::getuid();
  g_real_gid = ::getgid();
}
uid_t RealUid() { return g_real_uid.load(); }
gid_t RealGid() { return g_real_gid.load(); }

bool isElevated() { return ::geteuid() == 0 && RealUid() != 0; }

bool canReclaim(const std::string& dir, uid_t uid) { return OpenRoot(dir, uid).Valid(); }

bool shouldReclaimEntry(const struct stat& st, uid_t uid) {
  if (S_ISLNK(st.st_mode)) return false;
  return st.st_uid != uid && (S_ISDIR(st.st_mode) || st.st_nlink < 2);
}

std::vector<reclaimTarget> collectReclaimTargets(const std::string& root, uid_t uid) {
  std::vector<reclaimTarget> out;
  Fd root_fd = OpenRoot(root, uid);
  if (!root_fd.Valid()) return out;
  Walk(root_fd.Get(), root, [&](int, const std::string&, const std::string& path, const struct stat& st) {
    if (shouldReclaimEntry(st, uid)) {
      out.push_back({path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
  });
  return out;
}

Result<bool> reclaimEntry(int dir_fd, const std::string& name, uint64_t dev, uint64_t ino, uid_t uid, gid_t gid) {
  // A path descriptor: nothing of the entry is opened for reading, and a link swapped in
  // under the name is held as the link itself, which the status check then refuses.
  Fd fd(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    int err = errno;
    return Fail(Error(std::strerror(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(Error(std::strerror(errno)));
  if (static_cast<uint64_t>(st.st_dev) != dev || static_cast<uint64_t>(st.st_ino) != ino ||
      !IsReclaimableStat(st, uid)) {
    return false;
  }
  if (::fchownat(fd.Get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error(std::strerror(errno)));
  }
  return true;
}

void reclaimOwnership(const std::string& root) {
  if (!isElevated()) return;
  uid_t uid = RealUid();
  gid_t gid = RealGid();
  Fd root_fd = OpenRoot(root, uid);
  if (!root_fd.Valid()) return;
  size_t targets = 0;
  int changed = 0;
  // Each entry is changed as the walk reaches it, through its directory's held descriptor.
  Walk(root_fd.Get(), root, [&](int dir_fd, const std::string& name, const std::string& path, const struct stat& st) {
    if (!shouldReclaimEntry(st, uid)) return;
    ++targets;
    auto r = reclaimEntry(dir_fd, name, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), uid, gid);
    if (!r) {
      if (r.error().Kind() != ErrorKind::kNotFound) {
        log::Warnln("[APP] reclaim {}: {}", path, r.error().Message());
      }
      return;
    }
    if (*r) ++changed;
  });
  if (targets == 0) return;
  log::Infoln("[APP] reclaimed {} of {} elevated entries under {}", changed, targets, root);
}
void initOwnership(const std::string& home_dir) {
  {
    std::lock_guard lock(g_root_mu);
    g_root = std::make_shared<const std::string>(home_dir);
  }
  reclaimOwnership(home_dir);
}

void scheduleReclaimOwnership() {
  if (!isElevated()) return;
  auto root = Root();
  if (!root || root->empty()) return;
  bool expected = false;
  if (!g_pending.compare_exchange_strong(expected, true)) return;
  // The pass itself walks the disk: it runs on a thread of its own, never on the timer thread.
  AfterFunc(std::chrono::seconds(2), [root] {
    g_pending = false;
    std::thread([root] {
      RunOnProcessCpus();
      reclaimOwnership(*root);
    }).detach();
  });
}

}  // namespace zelk::core
