/*
 * Reads whole files and swaps new content in by rename, returning failures as I/O errors with the
 * system's number. A write fills and syncs a temporary file beside the target before the rename,
 * so a reader who opens the path meets the old content or the new, not a mix.
 */
#include "app/common/file/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zelk::ui {

Result<void> ReplaceFileContent(const std::string& path, std::string_view bytes) {
  std::filesystem::path file(path);
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Fail(Error::Io("create " + file.parent_path().string() + ": " + ec.message(), ec.value()));
  // A name of its own for every write: writes of one path may run at the same time.
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X's in tmp, so the later messages, unlink and rename
  // use the real file.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  auto fail = [&](const char* what) {
    // Saved first, because close and unlink may overwrite errno.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(std::string(what) + " " + tmp, err));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    // A write may take fewer bytes than asked, so the next round goes on from here.
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush");
  int closed = ::close(fd);
  // Cleared whatever close returned, so that fail does not close a number that may by then belong
  // to another file.
  fd = -1;
  if (closed != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return {};
}

Result<std::string> ReadFileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zelk::ui
