/*
 * Unpacks an in-memory zip or gzipped tar below a destination directory, and empties or moves
 * directories. extract picks the format from the leading bytes and hands over to unzip or untgz,
 * which set up a libarchive reader and leave the walk over its entries to extractWith. moveDir
 * renames entries one by one and turns to copyAll when a rename would cross file systems. A
 * reported error ends the operation at once, and whatever was already written, removed or moved
 * stays that way.
 */
#include "kernel/component/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/updater/files.h"

namespace zelk::updater {
namespace {

namespace fs = std::filesystem;
namespace paths = api::paths;

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

// libarchive may have no text for a failure, and a null pointer must not reach Error.
Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive read error");
}

enum class EntryKind { File, Directory, Other };

struct Rules {
  // A zip directory entry is made ignoring errors with mode 0777; a tar one with its own
  // mode, errors returned.
  bool dirModeFromEntry;
};

// Writes the data of the entry whose header was read last, so it must run before the next header
// is fetched. A failure to make the parent directories is not reported here, as the open then
// fails and names the target. The mode mask drops set-id and sticky bits, and a name that occurs
// twice is truncated and written again.
Result<void> writeEntry(struct archive* a, const std::string& target, mode_t mode) {
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  // O_NOFOLLOW: nothing is ever written through a link.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return Fail(pathError("open", target, errno));
  // Closes the descriptor on each return path. The error values below are built from errno before
  // this destructor runs.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures, while a mere warning still lets the loop go on.
    if (rc < ARCHIVE_WARN) return Fail(archiveError(a));
    // Blocks carry their own offset, and in a sparse file they need not be adjacent, so the
    // position is set for each one.
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(pathError("seek", target, errno));
    const char* p = static_cast<const char*>(block);
    // write may take only part of a block: if 4 of 10 bytes go out, p moves on by 4 and 6 remain.
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(pathError("write", target, errno));
      p += n;
      size -= static_cast<size_t>(n);
    }
  }
  return {};
}

// Takes ownership of the reader, whose format must already be registered. libarchive reads from
// data in place, so the buffer has to stay alive until this returns.
Result<void> extractWith(ArchivePtr a, std::string_view data, const std::string& destination, Rules rules) {
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(archiveError(a.get()));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return Fail(archiveError(a.get()));
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const std::string target = paths::Join({destination, name});
    // The name is checked before the type, so a bad name on an entry that would be skipped still
    // fails the whole extraction.
    if (name.empty() || name.front() == '/') return Failf("invalid file path: {}", name);
    if (!inDest(target, destination)) return Failf("invalid file path: {}", target);
    const mode_t mode = archive_entry_perm(entry);
    // A hard link entry can carry the regular file type, so the type test alone would let it
    // through as an ordinary file.
    const bool hardLink = archive_entry_hardlink(entry) != nullptr;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (rules.dirModeFromEntry) {
        if (ec) return Failf("mkdir {}: {}", target, ec.message());
        // An explicit chmod is not narrowed by the umask. Unlike for files, the set-id and sticky
        // bits are kept.
        fs::permissions(target, fs::perms(mode & 07777), ec);
        if (ec) return Failf("chmod {}: {}", target, ec.message());
      }
      continue;
    }
    if (type != AE_IFREG || hardLink) continue;  // links, devices, fifos
    if (auto w = writeEntry(a.get(), target, mode); !w) return w;
  }
}

Result<void> copyAll(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // The entry itself first, then its tree in name order.
  std::vector<fs::path> all{source};
  // symlink_status looks at the entry itself, so a source that is a link to a directory is not
  // walked.
  if (fs::is_directory(fs::symlink_status(source, ec))) {
    for (fs::recursive_directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      all.push_back(it->path());
    }
    // After a failure the iterator equals the end, so the loop may stop without reaching its own
    // check.
    if (ec) return Failf("walk {}: {}", source.string(), ec.message());
    // Paths compare element by element, which puts a directory before everything beneath it. The
    // source stays first because sorting starts after it.
    std::sort(all.begin() + 1, all.end());
  }
  for (const auto& p : all) {
    const fs::path target = destination / fs::relative(p, source, ec);
    if (ec) return Failf("walk {}: {}", p.string(), ec.message());
    const auto st = fs::symlink_status(p, ec);
    if (ec) return Failf("lstat {}: {}", p.string(), ec.message());
    if (fs::is_symlink(st)) {
      fs::create_symlink(fs::read_symlink(p, ec), target, ec);
      if (ec) return Failf("symlink {}: {}", target.string(), ec.message());
    } else if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      if (!ec) fs::permissions(target, st.permissions(), ec);
      if (ec) return Failf("mkdir {}: {}", target.string(), ec.message());
    } else if (fs::is_regular_file(st)) {
      int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (in < 0) return Fail(pathError("open", p.string(), errno));
      // O_EXCL makes an existing target an error instead of overwriting it, whereas an existing
      // directory is accepted above.
      int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       static_cast<mode_t>(st.permissions()) & 07777);
      if (out < 0) {
        ::close(in);
        return Fail(pathError("open", target.string(), errno));
      }
      char buf[64 * 1024];
      ssize_t n;
      bool failed = false;
      while ((n = ::read(in, buf, sizeof buf)) > 0) {
        if (::write(out, buf, static_cast<size_t>(n)) != n) {
          failed = true;
          break;
        }
      }
      failed = failed || n < 0;
      ::close(in);
      ::close(out);
      if (failed) return Failf("copy {}: {}", target.string(), std::strerror(errno));
    } else {
      return Fail(Error(fmt::format("{}: invalid argument", p.string()), ErrorKind::kInvalidArgument));
    }
  }
  return {};
}

// Returns full paths in name order. An empty directory gives an empty list, and an error midway
// discards what was collected.
Result<std::vector<fs::path>> listDir(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  if (ec) return Failf("open {}: {}", dir.string(), ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string_view compressionName(compressionType t) {
  switch (t) {
    case compressionType::zip:
      return "zip";
    case compressionType::tarGz:
      return "tar.gz";
    default:
      return "unknown";
  }
}

// Goes by content alone. The size check comes first because the tests below index the data. Gzip
// is known by two bytes only, so a gzip stream that holds no tar is still reported as tarGz and
// fails later, in extractWith.
compressionType detectFileType(std::string_view data) {
  if (data.size() < 4) return compressionType::unknown;
  if (data.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return compressionType::zip;
  if (data[0] == '\x1f' && data[1] == '\x8b') return compressionType::tarGz;
  return compressionType::unknown;
}

// A failing Rel counts as outside, so extractWith refuses the entry.
bool inDest(const std::string& path, const std::string& destination) {
  auto rel = paths::Rel(destination, path);
  return rel && paths::IsLocal(*rel);
}

Result<void> extract(std::string_view data, const std::string& destination) {
  const compressionType kind = detectFileType(data);
  log::Debugln("compression Type: {}", compressionName(kind));
  switch (kind) {
    case compressionType::zip:
      return unzip(data, destination);
    case compressionType::tarGz:
      return untgz(data, destination);
    default:
      return Fail(Error("unknown or unsupported file type"));
  }
}

Result<void> unzip(std::string_view data, const std::string& destination) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  return extractWith(std::move(a), data, destination, Rules{.dirModeFromEntry = false});
}

Result<void> untgz(std::string_view data, const std::string& destination) {
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  return extractWith(std::move(a), data, destination, Rules{.dirModeFromEntry = true});
}

// Empties the directory but keeps it. The full listing is taken before the first removal, and a
// symbolic link is removed without touching what it points to. A directory that cannot be listed
// is an error.
Result<void> cleanup(const std::string& directory) {
  auto entries = listDir(directory);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    std::error_code ec;
    fs::remove_all(e, ec);
    if (ec) return Failf("remove {}: {}", e.string(), ec.message());
  }
  return {};
}

// A lone top directory is unwrapped, one level only: if source holds just pkg with a and b inside,
// destination gets a and b, and the empty pkg stays behind. A single file or a link to a directory
// is moved as it is. The destination must already exist, since rename creates no parents.
Result<void> moveDir(const std::string& source, const std::string& destination) {
  fs::path from = source;
  auto entries = listDir(from);
  if (!entries) return Fail(entries.error());
  std::error_code ec;
  if (entries->size() == 1 && fs::is_directory(fs::symlink_status(entries->front(), ec))) {
    log::Debugln("match the singleRoot: {}", entries->front().string());
    from = entries->front();
    entries = listDir(from);
    if (!entries) return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    const fs::path target = fs::path(destination) / e.filename();
    if (::rename(e.c_str(), target.c_str()) == 0) continue;
    // Only EXDEV, a rename across file systems, leads to a copy; other failures are returned.
    if (errno != EXDEV) return Fail(pathError("rename", target.string(), errno));
    if (auto c = copyAll(e, target); !c) return c;
    // Reached only after copyAll succeeded. An error here is ignored, so leftovers in the source
    // do not fail the move.
    fs::remove_all(e, ec);
  }
  return {};
}

}  // namespace zelk::updater
