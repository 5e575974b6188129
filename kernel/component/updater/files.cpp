/*
 * Writes files for the updaters in two ways. StagedFile collects the new bytes in a temporary file
 * beside the target and puts it in place with Commit; writeFileAtomic and replaceFile are built on
 * it and differ in where bytes and mode come from. copyFile writes straight into its destination,
 * so a failure can leave that file partly written. The loops below carry the bytes for both ways,
 * and errors come back as pathError text.
 */
#include "kernel/component/updater/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kernel/common/log/log.h"
#include "kernel/common/posix/unique_fd.h"

namespace zelk::updater {
namespace {

using Fd = posix::UniqueFd;

// write may take fewer bytes than offered, so the view shrinks by what was taken and the loop goes
// on; a call interrupted by a signal is repeated.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(pathError("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies the descriptor's contents; the error names `path` (the file written).
Result<void> copyFd(int from, int to, const std::string& path) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(pathError("read", path, errno));
    if (n == 0) return {};
    if (auto w = writeAll(to, std::string_view(buf, static_cast<size_t>(n)), path); !w) return w;
  }
}

}  // namespace

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<StagedFile> StagedFile::Create(const std::string& target, mode_t mode) {
  std::filesystem::path dir = std::filesystem::path(target).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return Failf("mkdir {}: {}", dir.string(), ec.message());
      std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }
  }
  // The temporary file lies in the target's directory because rename cannot cross file systems.
  // mkostemp fills in the X characters, so concurrent writers of one target get different files.
  std::string tmpl = target + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(pathError("create", tmpl, errno));
  // mkostemp makes 0600; the replacement gets the mode the target should have.
  mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd, mode & ~mask);
  return StagedFile(fd, std::move(tmpl), target);
}

StagedFile::StagedFile(StagedFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), target_(std::move(o.target_)) {
  // The moved-from object must own nothing, or its destructor would close the descriptor and
  // unlink the file that now belong to the new one.
  o.fd_ = -1;
  o.path_.clear();
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> StagedFile::Write(std::string_view bytes) { return writeAll(fd_, bytes, path_); }

Result<void> StagedFile::Commit() {
  // The bytes are synced before the rename, so that a crash does not leave the target's name on a
  // file whose contents never reached the disk.
  if (::fsync(fd_) != 0) return Fail(pathError("sync", path_, errno));
  int rc = ::close(fd_);
  // Cleared even when close fails, since the descriptor must not be closed again by the
  // destructor.
  fd_ = -1;
  if (rc != 0) return Fail(pathError("close", path_, errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return Fail(pathError("rename", target_, errno));
  // An empty path tells the destructor that there is no temporary file left to unlink.
  path_.clear();
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes) {
  auto staged = StagedFile::Create(path, 0666);
  if (!staged) return Fail(staged.error());
  if (auto w = staged->Write(bytes); !w) return w;
  return staged->Commit();
}

Result<void> replaceFile(const std::string& source, const std::string& destination) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return Fail(pathError("open", source, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Fail(pathError("stat", source, errno));
  auto staged = StagedFile::Create(destination, st.st_mode & 07777);
  if (!staged) return Fail(staged.error());
  // The umask does not apply to an executable's own bits.
  (void)::fchmod(staged->Fd(), st.st_mode & 07777);
  // An error from here on returns before the rename, and the destructor of staged removes the
  // partial copy while the destination stays as it was.
  if (auto c = copyFd(in.Get(), staged->Fd(), staged->Path()); !c) return c;
  if (auto c = staged->Commit(); !c) return c;
  log::Infoln("updater: copy: {} to {}", source, destination);
  return {};
}

Result<void> copyFile(const std::string& source, const std::string& destination) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return Fail(pathError("open", source, errno));
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) return Fail(pathError("stat", source, errno));
  const mode_t mode = st.st_mode & 07777;
  int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    // A busy executable cannot be opened for writing, but it can be unlinked.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
      return Fail(pathError("remove", destination, errno));
    }
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(pathError("create", destination, errno));
  }
  Fd out(fd);
  if (auto c = copyFd(in.Get(), out.Get(), destination); !c) return c;
  // Closed by hand because a delayed write error may show up here, where a destructor could not
  // return it.
  if (out.Close() != 0) return Fail(pathError("close", destination, errno));
  log::Infoln("updater: copy: {} to {}", source, destination);
  return {};
}

}  // namespace zelk::updater
