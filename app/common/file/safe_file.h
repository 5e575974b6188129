// File helpers that never fail on a missing file or directory; other file-system errors
// (permissions, a full disk) are returned. They block: run them on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/common/error/error.h"

namespace zelk::ui {

struct FileInfo {
  uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;  // none before 1971
  bool operator==(const FileInfo&) const = default;
};

// Deletes the file or directory when it exists.
Result<void> safeDelete(const std::string& path, bool recursive = false);
// A directory (recursively) or a file at the path, when it exists.
Result<void> safeDeletePath(const std::string& path);
// Creates the file and its missing parents, then replaces its whole content.
Result<void> safeWriteAsString(const std::string& path, std::string_view text);
// A copy over newPath (created with its parents); a missing source is created empty and
// nothing is copied.
Result<void> safeCopy(const std::string& path, const std::string& newPath);
// None when the file does not exist.
Result<std::optional<FileInfo>> getFileInfo(const std::string& path);

}  // namespace zelk::ui
