// The persistent fake-IP store: the mappings (and the pool's saved state) live in the cache
// file's "fakeip" bucket for an IPv4 range and in "fakeip6" otherwise.
#pragma once

#include <memory>

#include "kernel/component/fakeip/store.h"

namespace zelk::fakeip {

// The keys under which a pool saves where it stopped and that it has wrapped around.
inline constexpr const char* kOffsetKey = "key-offset-fake-ip";
inline constexpr const char* kCycleKey = "key-cycle-fake-ip";

// Opens the cache file when it is not open yet.
std::unique_ptr<store> newCachefileStore(bool ipv4);

}  // namespace zelk::fakeip
