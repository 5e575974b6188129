// Whole-file reads, and whole-file writes that never leave a damaged file behind.
#pragma once

#include <string>
#include <string_view>

#include "app/common/error/error.h"

namespace zelk::ui {

// Replaces the file's content through a temporary file in the same directory (written,
// flushed to disk, then renamed over the path; mode 0600), creating missing directories. On
// failure the old file is untouched.
Result<void> ReplaceFileContent(const std::string& path, std::string_view bytes);

// The file's whole content; a failure keeps the system's error number (ENOENT for a missing
// file, see Error::OsError).
Result<std::string> ReadFileContent(const std::string& path);

}  // namespace zelk::ui
