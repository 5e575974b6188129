/*
 * Pulls one member at a time out of a 7z archive through libarchive. Open walks the headers from
 * the start until it meets a regular file of the wanted name, then hands the archive handle, now
 * positioned at that member's data, to an ArchiveMember, which owns it from there on.
 * MakeBundleFile packs open, read and close into a callable, so each call opens the archive
 * afresh. Content must be read before Close, since closing frees the handle.
 */
#include "kernel/rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include "kernel/api/path.h"

namespace zelk::rules::bundle {
namespace {

// Call this before archive_read_free: the text belongs to the handle and is copied here. The
// fallback serves when libarchive recorded no text.
Error ArchiveError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? std::string(text) : std::string(fallback));
}

// Members are named as stored; a leading "./" is not part of the name.
std::string_view MemberName(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  return name;
}

class ArchiveMember final : public File {
 public:
  ArchiveMember(archive* a, resource::WallTime modTime) : a_(a), mod_time_(modTime) {}
  // A destructor cannot report the result, so callers who care about close errors call Close
  // themselves first.
  ~ArchiveMember() override { (void)Close(); }

  Result<std::string> ReadAll() override {
    if (a_ == nullptr) return Fail(Error("read bundle file: file already closed"));
    std::string out;
    char chunk[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a_, chunk, sizeof chunk);
      // Any negative status ends the read, ARCHIVE_WARN included, and drops what was gathered so
      // far.
      if (n < 0) return Fail(ArchiveError(a_, "read error"));
      if (n == 0) return out;
      out.append(chunk, static_cast<size_t>(n));
    }
  }
  resource::WallTime ModTime() const override { return mod_time_; }
  Result<void> Close() override {
    if (a_ == nullptr) return {};
    // Clearing the field first makes a second Close, or the destructor after it, return at the
    // check above instead of freeing twice.
    archive* a = std::exchange(a_, nullptr);
    // The member needs no closing of its own: skipping its data is the archive's business.
    std::string failures;
    if (archive_read_close(a) != ARCHIVE_OK) failures = ArchiveError(a, "close error").Message();
    archive_read_free(a);
    if (!failures.empty()) return Fail(Error(std::move(failures)));
    return {};
  }

 private:
  archive* a_;
  resource::WallTime mod_time_;
};

}  // namespace

Result<std::unique_ptr<File>> Open(const std::string& path) {
  archive* a = archive_read_new();
  if (a == nullptr) return Fail(Error("open bundle file error: out of memory"));
  archive_read_support_format_7zip(a);
  if (archive_read_open_filename(a, api::Path().BundleMRS().c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error cause = ArchiveError(a, "cannot open archive");
    archive_read_free(a);
    return Fail(Error::Wrap("open bundle file error: " + cause.Message(), cause));
  }
  const std::string_view wanted = MemberName(path);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // With ARCHIVE_WARN the header is still usable, so the scan goes on; other codes end it.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      Error cause = ArchiveError(a, "cannot read archive");
      archive_read_free(a);
      return Fail(Error::Wrap("open path in bundle file error: " + cause.Message(), cause));
    }
    const char* name = archive_entry_pathname(entry);
    // Directories never match, even under the wanted name. Of several members with the same name
    // the first one wins.
    if (name == nullptr || MemberName(name) != wanted || archive_entry_filetype(entry) != AE_IFREG) {
      continue;
    }
    resource::WallTime modTime{};
    if (archive_entry_mtime_is_set(entry)) {
      modTime = resource::WallTime(std::chrono::seconds(archive_entry_mtime(entry)) +
                                   std::chrono::duration_cast<resource::WallTime::duration>(
                                       std::chrono::nanoseconds(archive_entry_mtime_nsec(entry))));
    }
    // Ownership of the handle passes to the member here, so this is the one exit after a
    // successful open that does not free it.
    return std::unique_ptr<File>(std::make_unique<ArchiveMember>(a, modTime));
  }
  archive_read_free(a);
  return Fail(Error("open path in bundle file error: open " + path + ": file does not exist"));
}

resource::BundleOpener MakeBundleFile(const std::string& path) {
  if (path.empty()) return {};
  return [path]() -> Result<resource::BundleFile> {
    auto file = Open(path);
    if (!file) return Fail(std::move(file.error()));
    auto content = (*file)->ReadAll();
    const resource::WallTime modTime = (*file)->ModTime();
    auto closed = (*file)->Close();
    // The file is already closed at this point whatever the read gave; when both steps failed, the
    // read error is the one reported.
    if (!content) return Fail(std::move(content.error()));
    if (!closed) return Fail(std::move(closed.error()));
    return resource::BundleFile{std::move(*content), modTime};
  };
}

}  // namespace zelk::rules::bundle
