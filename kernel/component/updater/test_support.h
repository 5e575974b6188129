// Test support of the updaters: log capture, a task runner on a live runtime, and archives
// built with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/test_log.h"

namespace zelk::updater::testing {

using Logs = zelk::testing::LogLines;

// One member of a test archive. Members are written in the order given, so a link can be placed
// before or after its target.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink } kind = File;
  std::string name;
  std::string content;  // File: the bytes; Symlink and Hardlink: the link target
};

enum class Format { Zip, TarGz };

// Builds the archive in memory and returns its bytes. Tar output goes through a gzip filter, while
// zip is written without one.
inline std::string MakeArchive(Format format, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (format == Format::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // The finished archive has to fit into this 1 MiB buffer, which does not grow.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        // The size goes into the header, so it has to be set before the header is written.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is a regular file entry with a link target and no data of its own.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing flushes what is still buffered, so used holds the final length only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

}  // namespace zelk::updater::testing
