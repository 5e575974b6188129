#include "kernel/component/memory/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "cmake/asio_descriptor_states.h"
#include "kernel/common/xsync/block_cache.h"
#include "kernel/common/xsync/ebr.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_SANITIZED_HEAP 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace zelk::memory {

namespace {

const uint64_t kPageSize = [] {
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
}();

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{} {}: {}", op, path, reason), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// An unsigned decimal, digits only.
Result<uint64_t> ParseUint(std::string_view word) {
  if (word.empty()) return Failf("strconv.ParseUint: parsing {}: invalid syntax", Quote(word));
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return Failf("strconv.ParseUint: parsing {}: invalid syntax", Quote(word));
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return Failf("strconv.ParseUint: parsing {}: value out of range", Quote(word));
    }
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

void to_json(nlohmann::json& j, const MemoryInfoStat& m) { j = nlohmann::json{{"rss", m.RSS}, {"vms", m.VMS}}; }

void from_json(const nlohmann::json& j, MemoryInfoStat& m) {
  // Lenient: a missing or non-numeric field reads as 0 rather than throwing.
  auto field = [&](const char* key) -> uint64_t {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  m.RSS = field("rss");
  m.VMS = field("vms");
}

void TrimThreadCaches() {
  // The map entries the thread retired last first: their deleters free into the block cache.
  xsync::ebr::CollectAtRest();
  xsync::blockcache::DrainThread();
}

void ReleaseFreeMemory() {
  // The reactor states of sockets long closed first; their slabs go once each reactor has run
  // a barrier, and the threads' trims below run behind those.
  asio_states::ReleaseQuietSlabs();
  // What the I/O threads keep for their next connections, small blocks allocated all through
  // a burst, each pinning a page: trimmed on each thread, and waited for (the trim is a short
  // task, but a thread may be busy) so that the heap's trim below finds their pages and the
  // released slabs free.
  struct Countdown {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
  };
  auto done = std::make_shared<Countdown>();
  std::unique_lock lock(done->mu);
  done->left = asio_states::PostToServed([done] {
    TrimThreadCaches();
    std::lock_guard l(done->mu);
    if (--done->left == 0) done->cv.notify_all();
  });
  TrimThreadCaches();
  done->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return done->left == 0; });
  lock.unlock();
#ifdef ZELK_SANITIZED_HEAP
  // In the sanitizer builds the heap is the sanitizer's: its quarantine and free pages.
  __sanitizer_purge_allocator();
#endif
  ::malloc_trim(0);
}

uint64_t PageSize() { return kPageSize; }

Result<MemoryInfoStat> ParseStatm(std::string_view contents, uint64_t page_size) {
  // Split at single spaces; a missing word reads as an empty one.
  std::string_view words[2];
  size_t start = 0;
  for (auto& w : words) {
    if (start > contents.size()) break;
    size_t end = contents.find(' ', start);
    if (end == std::string_view::npos) end = contents.size();
    w = contents.substr(start, end - start);
    start = end + 1;
  }
  auto vms = ParseUint(words[0]);
  if (!vms) return Fail(vms.error());
  auto rss = ParseUint(words[1]);
  if (!rss) return Fail(rss.error());
  return MemoryInfoStat{*rss * page_size, *vms * page_size};
}

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  const char* host_proc = std::getenv("HOST_PROC");
  const std::string root = host_proc != nullptr && *host_proc != '\0' ? host_proc : "/proc";
  auto contents = ReadFile(fmt::format("{}/{}/statm", root, pid));
  if (!contents) return Fail(contents.error());
  return ParseStatm(*contents, kPageSize);
}

}  // namespace zelk::memory
