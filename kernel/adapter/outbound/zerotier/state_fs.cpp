/*
 * Reads, writes and removes the node's state objects as plain files, each name being joined to one
 * base directory. A write makes the missing parent directories first, then truncates the file and
 * fills it in place. Failures come back as errors that name the operation and the path, with a
 * missing file told apart by its kind. No descriptor is kept between calls.
 */
#include "kernel/adapter/outbound/zerotier/state_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/common/log/log.h"

namespace zelk::outbound {
namespace {

// Takes the error number as a value because a close() before the call may overwrite errno.
Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

}  // namespace

// Creates each prefix that ends before a slash, then the whole path: "/a/b" gives "/a", then
// "/a/b". Starting at 1 skips a leading slash. EEXIST counts as success, so repeated calls and
// double slashes do no harm, and an empty path does nothing.
Result<void> MakeDirectories(const std::string& path, unsigned mode) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", part, errno));
  }
  return {};
}

Result<std::vector<std::byte>> ZeroTierStateFS::Open(const std::string& name) {
  const std::string path = directory_ + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::vector<std::byte> out;
  std::byte chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before it gave any data; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return out;
}

Result<void> ZeroTierStateFS::WriteFile(const std::string& name, std::span<const std::byte> bytes,
                                        unsigned permissions) {
  const std::string path = directory_ + "/" + name;
  auto fail = [&](Error e) -> Result<void> {
    log::Warnln("[ZeroTier]({}) unable to write state object {}: {}", outbound_, name, e);
    return Fail(std::move(e));
  };
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    if (auto r = MakeDirectories(path.substr(0, slash), 0700); !r) return fail(r.error());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, permissions);
  if (fd < 0) return fail(SystemError("open", path, errno));
  size_t done = 0;
  // write() may take fewer bytes than it was offered, so the loop goes on from where the last call
  // stopped.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(SystemError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return fail(SystemError("close", path, errno));
  return {};
}

Result<void> ZeroTierStateFS::Remove(const std::string& name) {
  const std::string path = directory_ + "/" + name;
  if (::unlink(path.c_str()) != 0) return Fail(SystemError("remove", path, errno));
  return {};
}

}  // namespace zelk::outbound
