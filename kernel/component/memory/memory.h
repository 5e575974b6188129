// Memory use of a process, read from its statm file under the process directory ($HOST_PROC
// when set and not empty, else /proc). Reads a small file: cheap enough for any task.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident memory in bytes ("rss")
  uint64_t VMS = 0;  // total virtual memory in bytes ("vms")

  friend bool operator==(const MemoryInfoStat&, const MemoryInfoStat&) = default;
};

void to_json(nlohmann::json& j, const MemoryInfoStat& m);
void from_json(const nlohmann::json& j, MemoryInfoStat& m);

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

// Hands free memory of the allocator's heaps back to the system (glibc keeps what a burst
// freed), with the slabs of reactor states idle since the burst and what each I/O thread
// caches (TrimThreadCaches, run on each); walks every arena and waits up to half a second
// for the I/O threads, so it is for a thread that serves no I/O.
void ReleaseFreeMemory();

// Frees the calling thread's caches of small blocks: the map entries it retired and can
// reclaim now, and its block cache.
void TrimThreadCaches();

// The system's page size, read once.
uint64_t PageSize();

// Reads the contents of a statm file: total program size then resident size, in pages.
Result<MemoryInfoStat> ParseStatm(std::string_view contents, uint64_t page_size);

}  // namespace zelk::memory
