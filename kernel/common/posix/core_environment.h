// The environment the core process is started with: its starter's own, with glibc's per-thread
// cache of freed chunks cut from seven chunks a size to two. Those cached chunks lie scattered
// through the heap, and once a burst of connections has closed each one keeps the page around
// it resident; the allocator reads the setting only from the environment, before main. A
// GLIBC_TUNABLES of the starter's that already sets the count keeps its own value.
#pragma once

#include <string>
#include <vector>

namespace zelk::posix {

inline constexpr const char* kTcacheCountTunable = "glibc.malloc.tcache_count";
inline constexpr const char* kCoreTcacheCount = "2";

// The entries of `env` (an array ending with a null pointer, as `environ`), in their order,
// with the tunable added to GLIBC_TUNABLES (the entry is added when there is none).
std::vector<std::string> CoreEnvironment(const char* const* env);

// The array exec takes over `entries`, ending with a null pointer; valid while they live.
std::vector<char*> EnvironmentPointers(std::vector<std::string>& entries);

}  // namespace zelk::posix
