/*
 * Reads, writes and stamps whole files through POSIX calls and converts their times. Reading and
 * writing report failure as a Result whose message names the step and the path, while ModTime
 * returns nothing and TouchFile stays silent. The functions share no state, and each open
 * descriptor belongs to a UniqueFd, so the early returns need no clean-up.
 */
#include "kernel/component/resource/file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "kernel/api/adapters.h"
#include "kernel/common/posix/unique_fd.h"

namespace zelk::resource {
namespace {

// PathError("open", "/a", ENOENT) reads "open /a: No such file or directory".
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

using Fd = posix::UniqueFd;

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  // Opening a directory read-only succeeds, so it is turned away here. If fstat fails, st stays
  // zeroed and the loop reads without a size hint.
  if (::fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(PathError("read", path, EISDIR));
  }
  // The size is only a hint, since the file may change while it is read; the cap keeps a huge file
  // from reserving more than the limit.
  if (st.st_size > 0) out.reserve(std::min(static_cast<size_t>(st.st_size), limit));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Compares with the room left, which cannot overflow even when limit is SIZE_MAX. With a limit
    // of 10 and 8 bytes held, a read of 3 fails and a read of 2 passes.
    if (static_cast<size_t>(n) > limit - out.size()) return Failf("read {}: file is larger than {} bytes", path, limit);
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

Result<void> SafeWrite(const std::string& path, std::string_view bytes) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
      // Provider downloads carry proxy passwords: their directories are the user's alone.
      std::filesystem::permissions(dir, std::filesystem::perms(0700), ec);
    }
  }
  // The 0600 mode applies only when this call creates the file; an existing file keeps its mode.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return Fail(PathError("open", path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so each round goes on from done.
    ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::optional<WallTime> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since));
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void TouchFile(const std::string& path, WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  // Splits the time into whole seconds and the rest: 1.5 s becomes tv_sec 1 and tv_nsec 500000000.
  ts[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  ts[0].tv_nsec = static_cast<long>(ns % 1000000000);
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

std::string WallTimeJSON(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  return api::FormatRFC3339(t);
}

int64_t WallNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace zelk::resource
