/*
 * Keeps files closed to group and others, through the process umask for new ones and a tree walk
 * for existing ones.
 */
#include "core/ownership/private_modes.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/common/log/log.h"

namespace zelk::core {
namespace {

int Tighten(const char* path, const struct stat* st, int kind, FTW*) {
  if (kind != FTW_F && kind != FTW_D && kind != FTW_DP) return 0;
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return 0;
  if (st->st_uid != ::geteuid() && st->st_uid != ::getuid()) return 0;
  if ((st->st_mode & 077) == 0) return 0;
  // Owner and special bits stay: 0755 becomes 0700. A failure is only logged, since a nonzero
  // return would stop nftw.
  if (::chmod(path, st->st_mode & 07700) != 0) {
    log::Warnln("[Files] cannot restrict the mode of {}: {}", path, std::strerror(errno));
  }
  return 0;
}

}  // namespace

void restrictNewFileModes() { ::umask(077); }

void keepPrivate(const std::string& root) {
  if (root.empty()) return;
  ::nftw(root.c_str(), Tighten, 16, FTW_PHYS);
}

}  // namespace zelk::core
