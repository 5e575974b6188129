// Ownership reclaim for a core that the helper service runs as root on behalf of a user:
// every entry the kernel creates in its home directory would belong to root, so they are given
// back to the real user once at initialisation and, debounced, after provider loads and geo
// updates. Entries are re-checked on an open descriptor, so a replaced entry is never touched.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::core {

struct reclaimTarget {
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Reads the real user and group of the process; called once at start.
void InitRealIds();
uid_t RealUid();
gid_t RealGid();

bool isElevated();
bool canReclaim(const std::string& dir, uid_t uid);
bool shouldReclaimEntry(const struct stat& st, uid_t uid);
std::vector<reclaimTarget> collectReclaimTargets(const std::string& root, uid_t uid);
// Changes the owner of one recorded entry; true when it changed something.
Result<bool> reclaimEntry(const std::string& path, uint64_t dev, uint64_t ino, uid_t uid, gid_t gid);
void reclaimOwnership(const std::string& root);
void initOwnership(const std::string& home_dir);
// Debounced: one pass 2 s after the first of a burst of calls.
void scheduleReclaimOwnership();

}  // namespace zelk::core
