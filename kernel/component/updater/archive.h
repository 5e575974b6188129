// Extraction of the web UI archive (zip or tar.gz) into a directory, every entry kept inside
// it, and the move of the extracted tree into the UI directory.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::updater {

enum class compressionType { zip = 1, tarGz = 2, unknown = 3 };
// "zip", "tar.gz", "unknown".
std::string_view compressionName(compressionType t);
compressionType detectFileType(std::string_view data);

// By the detected kind; "unknown or unsupported file type" otherwise.
Result<void> extract(std::string_view data, const std::string& destination);
// Entries whose name is absolute or leaves the destination fail the extraction with
// "invalid file path: %s"; links (symbolic and hard) are skipped, so no later entry can be
// written through one.
Result<void> unzip(std::string_view data, const std::string& destination);
Result<void> untgz(std::string_view data, const std::string& destination);

// True when path, relative to destination, is local: not empty, not absolute, no ".." out.
bool inDest(const std::string& path, const std::string& destination);

// Removes every entry of the directory; the error of listing it (a missing one too).
Result<void> cleanup(const std::string& directory);

// Moves the entries of source (or of its only entry, when that is a directory) into
// destination, copying across file systems.
Result<void> moveDir(const std::string& source, const std::string& destination);

}  // namespace zelk::updater
