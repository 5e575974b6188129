#include "core/ownership/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "kernel/common/runtime/timer.h"
#include "kernel/log/log.h"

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

bool IsReclaimableStat(const struct stat& st, uid_t uid) {
  bool kind_ok = S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink < 2);
  return kind_ok && st.st_uid != uid;
}

void Walk(const std::string& dir, uid_t uid, std::vector<reclaimTarget>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (shouldReclaimEntry(st, uid)) {
      out.push_back({path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
    if (S_ISDIR(st.st_mode)) Walk(path, uid, out);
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

bool canReclaim(const std::string& dir, uid_t uid) {
  if (dir.empty()) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid;
}

bool shouldReclaimEntry(const struct stat& st, uid_t uid) {
  if (S_ISLNK(st.st_mode)) return false;
  return st.st_uid != uid && (S_ISDIR(st.st_mode) || st.st_nlink < 2);
}

std::vector<reclaimTarget> collectReclaimTargets(const std::string& root, uid_t uid) {
  std::vector<reclaimTarget> out;
  if (!canReclaim(root, uid)) return out;
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0 && shouldReclaimEntry(st, uid)) {
    out.push_back({root, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }
  Walk(root, uid, out);
  return out;
}

Result<bool> reclaimEntry(const std::string& path, uint64_t dev, uint64_t ino, uid_t uid,
                          gid_t gid) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return Fail(Error(std::strerror(err), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error(std::strerror(errno)));
  if (static_cast<uint64_t>(st.st_dev) != dev || static_cast<uint64_t>(st.st_ino) != ino ||
      !IsReclaimableStat(st, uid)) {
    return false;
  }
  if (::fchown(fd, uid, gid) != 0) return Fail(Error(std::strerror(errno)));
  return true;
}

void reclaimOwnership(const std::string& root) {
  if (!isElevated()) return;
  uid_t uid = RealUid();
  auto targets = collectReclaimTargets(root, uid);
  if (targets.empty()) return;
  int changed = 0;
  for (const auto& t : targets) {
    auto r = reclaimEntry(t.path, t.dev, t.ino, uid, RealGid());
    if (!r) {
      if (r.error().Kind() != ErrorKind::kNotFound) {
        log::Warnln("[APP] reclaim {}: {}", t.path, r.error().Message());
      }
      continue;
    }
    if (*r) ++changed;
  }
  log::Infoln("[APP] reclaimed {} of {} elevated entries under {}", changed, targets.size(), root);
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
    std::thread([root] { reclaimOwnership(*root); }).detach();
  });
}

}  // namespace zelk::core
