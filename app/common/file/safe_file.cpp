/*
 * Deletes, writes, copies and inspects files through std::filesystem, streams and stat, mapping
 * failures to I/O errors. The writing helpers first create the parent directories through
 * CreateParents. Content is written straight into the target, so unlike ReplaceFileContent an
 * interrupted write can leave a partial file.
 */
#include "app/common/file/safe_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace zelk::ui {
namespace {

namespace fs = std::filesystem;

Error FsError(const std::string& what, const std::error_code& ec) {
  return Error::Io(what + ": " + ec.message(), ec.value());
}

Result<void> CreateParents(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) return Fail(FsError("create " + path.parent_path().string(), ec));
  return {};
}

}  // namespace

Result<void> safeDelete(const std::string& path, bool recursive) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a link whose target is gone still counts as existing
  // and is deleted.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  if (recursive) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  // Something else may delete the path after the check above; it is gone either way, so that
  // counts as success.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(FsError("delete " + path, ec));
  return {};
}

Result<void> safeDeletePath(const std::string& path) {
  std::error_code ec;
  // is_directory follows links, so a link to a directory asks for a recursive delete; remove_all
  // then removes just the link, not what it points to.
  return safeDelete(path, fs::is_directory(path, ec));
}

Result<void> safeWriteAsString(const std::string& path, std::string_view text) {
  if (auto r = CreateParents(path); !r) return r;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Error::Io("cannot open " + path + " for writing", errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Pushes the buffered bytes out now, since the destructor would close the stream without
  // reporting a failed write.
  out.flush();
  if (!out) return Fail(Error::Io("cannot write " + path, errno));
  return {};
}

Result<void> safeCopy(const std::string& path, const std::string& newPath) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return safeWriteAsString(path, "");
  if (auto r = CreateParents(newPath); !r) return r;
  fs::copy_file(path, newPath, fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail(FsError("copy " + path + " to " + newPath, ec));
  return {};
}

Result<std::optional<FileInfo>> getFileInfo(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is a plain file, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    return Fail(Error::FromErrno("stat " + path, errno));
  }
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  // A time before 1971 is no real modification time (an archive without times, a clock at 0).
  constexpr time_t k1971 = 31536000;
  // Earlier times leave modified empty, while the size is still reported.
  if (st.st_mtim.tv_sec >= k1971) {
    info.modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  return std::optional<FileInfo>(info);
}

}  // namespace zelk::ui
