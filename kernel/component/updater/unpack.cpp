/*
 * Writes the single file held in a downloaded package into a directory. unpack picks the gzip or
 * zip reader by the package name's ending; each reader finds an output name, strips any
 * directories from it, and streams the data through OutFile, returning the path written. Errors
 * come back as results, while descriptors and library state are released by destructors on every
 * return.
 */
#include "kernel/component/updater/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "kernel/common/log/log.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/updater/files.h"

namespace zelk::updater {
namespace {

namespace fs = std::filesystem;

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: with a longer suffix the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Owns one file descriptor, with -1 meaning closed or moved away. Destruction only closes it and
// drops any error, so callers that need to know the data was accepted call Close. The file itself
// stays on disk.
class OutFile {
 public:
  static Result<OutFile> Create(const std::string& path, mode_t mode) {
    // The mode is filtered by the process umask and applies only when the file is new; an existing
    // file is truncated and keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(pathError("create", path, errno));
    return OutFile(fd, path);
  }
  OutFile(OutFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  OutFile(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(pathError("write", path_, errno));
      // A write may take only part of the data: if 4 of 10 bytes go out, the next round starts 4
      // bytes on with 6 left.
      p += n;
      size -= static_cast<size_t>(n);
    }
    return {};
  }
  Result<void> Close() {
    int rc = ::close(fd_);
    // Cleared before the result is checked, so the destructor cannot close the same number again
    // after it may have been reused.
    fd_ = -1;
    if (rc != 0) return Fail(pathError("close", path_, errno));
    return {};
  }

 private:
  OutFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

struct Inflater {
  z_stream zs{};
  // Set only after inflateInit2 succeeds, so inflateEnd never runs on an uninitialised stream.
  bool open = false;
  ~Inflater() {
    if (open) inflateEnd(&zs);
  }
};

}  // namespace

Result<std::string> gzFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t mode) {
  auto packed = resource::ReadFile(packagePath);
  if (!packed) return Fail(packed.error());
  Inflater inf;
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper, whose header carries the
  // file name.
  if (inflateInit2(&inf.zs, 16 + MAX_WBITS) != Z_OK) return Fail(Error("gzip: init failed"));
  inf.open = true;
  char name[4096] = {};
  gz_header head{};
  head.name = reinterpret_cast<Bytef*>(name);
  // zlib does not terminate a name that fills the space, so the last of the 4096 zeroed bytes is
  // kept out of its reach.
  head.name_max = sizeof name - 1;
  if (inflateGetHeader(&inf.zs, &head) != Z_OK) return Fail(Error("gzip: header failed"));
  inf.zs.next_in = reinterpret_cast<Bytef*>(packed->data());
  inf.zs.avail_in = static_cast<uInt>(packed->size());

  std::vector<unsigned char> buf(256 * 1024);
  std::optional<OutFile> out;
  std::string outPath;
  for (;;) {
    inf.zs.next_out = buf.data();
    inf.zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&inf.zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return Failf("gzip: {}", inf.zs.msg != nullptr ? inf.zs.msg : "invalid data");
    }
    // The output is created after the first inflate call because its name comes from the header;
    // data rejected in that call creates no file.
    if (!out) {
      if (head.done == 0) return Fail(Error("gzip: invalid header"));
      // Only the last component is used, so "../../bin/tool" gives "tool". A missing name, "." or
      // ".." falls back to the package's own name, "kernel.gz" becoming "kernel".
      std::string file = name[0] != '\0' ? fs::path(name).filename().string() : std::string();
      if (file.empty() || file == "." || file == "..") {
        file = fs::path(packagePath).filename().string();
        if (endsWith(file, ".gz")) file.resize(file.size() - 3);
      }
      outPath = (fs::path(updateDir) / file).string();
      auto created = OutFile::Create(outPath, mode);
      if (!created) return Fail(created.error());
      out.emplace(std::move(*created));
    }
    const size_t produced = buf.size() - inf.zs.avail_out;
    if (auto w = out->Write(buf.data(), produced); !w) return Fail(w.error());
    // Checked after the write, since the final round can still produce bytes. zlib reports the end
    // only once the trailer's checksum and length match.
    if (rc == Z_STREAM_END) break;
    // Reached, for example, by a file cut off right after its header.
    if (inf.zs.avail_in == 0 && produced == 0) return Fail(Error("gzip: unexpected EOF"));
  }
  if (auto c = out->Close(); !c) return Fail(c.error());
  return outPath;
}

Result<std::string> zipFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t mode) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  auto archiveError = [&] {
    const char* t = archive_error_string(a.get());
    return Fail(Error(t != nullptr ? t : "zip read error"));
  };
  if (archive_read_open_filename(a.get(), packagePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return archiveError();
  }
  struct archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a.get(), &entry);
  // ARCHIVE_EOF is positive, so the error test below would let it through. Warnings pass that test
  // and the entry is still used.
  if (rc == ARCHIVE_EOF) return Fail(Error("no files in the zip archive"));
  if (rc < ARCHIVE_WARN) return archiveError();
  if (archive_entry_filetype(entry) == AE_IFDIR) return Fail(Error("the target file is a directory"));
  const char* raw = archive_entry_pathname(entry);
  std::string file = fs::path(raw != nullptr ? raw : "").filename().string();
  // Unlike the gzip reader, there is no fallback to the package name here.
  if (file.empty() || file == "." || file == "..") return Fail(Error("invalid file name in the zip archive"));
  const std::string outPath = (fs::path(updateDir) / file).string();
  auto out = OutFile::Create(outPath, mode);
  if (!out) return Fail(out.error());
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return archiveError();
    if (n == 0) break;
    if (auto w = out->Write(buf, static_cast<size_t>(n)); !w) return Fail(w.error());
  }
  if (auto c = out->Close(); !c) return Fail(c.error());
  return outPath;
}

Result<void> unpack(const std::string& updateDir, const std::string& packagePath, mode_t mode) {
  log::Infoln("updater: unpacking package");
  // Only the ending counts, and its case matters: "x.tar.gz" has just its gzip layer removed,
  // leaving a tar file.
  if (endsWith(packagePath, ".gz")) {
    if (auto r = gzFileUnpack(packagePath, updateDir, mode); !r) {
      return Fail(Errorf(".gz unpack failed: {}", r.error()));
    }
    return {};
  }
  if (endsWith(packagePath, ".zip")) {
    if (auto r = zipFileUnpack(packagePath, updateDir, mode); !r) {
      return Fail(Errorf(".zip unpack failed: {}", r.error()));
    }
    return {};
  }
  return Fail(Error("unknown package extension"));
}

}  // namespace zelk::updater
