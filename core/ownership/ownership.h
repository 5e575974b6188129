// Ownership reclaim for a core that the helper service runs as root on behalf of a user:
// every entry the kernel creates in its home directory would belong to root, so they are given
// back to the real user once at initialisation and, debounced, after provider loads and geo
// updates.
//
// The tree is walked through held directory descriptors: every entry is reached relative to
// the descriptor of the directory that was examined, never by a path name, so a directory
// swapped for a symbolic link during a pass cannot lead the walk (or a change) out of the tree.
// An entry is changed only through a descriptor whose status matches what the walk saw.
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
// Every entry of the tree that shouldReclaimEntry accepts, root first, each directory before
// its contents, names in order; changes nothing.
std::vector<reclaimTarget> collectReclaimTargets(const std::string& root, uid_t uid);
// Changes the owner of the entry `name` of the held directory `dir_fd`, provided it is still
// the recorded one (device and inode) and still reclaimable; true when it changed something.
// A vanished entry fails with ErrorKind::kNotFound.
Result<bool> reclaimEntry(int dir_fd, const std::string& name, uint64_t dev, uint64_t ino, uid_t uid, gid_t gid);
void reclaimOwnership(const std::string& root);
void initOwnership(const std::string& home_dir);
// Debounced: one pass 2 s after the first of a burst of calls.
void scheduleReclaimOwnership();

}  // namespace zelk::core
