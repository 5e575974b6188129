// Unpacking of a downloaded kernel package: a gzip file (the output named after the gzip
// header, else after the package) or the first entry of a zip archive.
#pragma once

#include <sys/types.h>
#include <string>

#include "kernel/common/errors/error.h"

namespace zelk::updater {

// By the package name's ending (".gz" or ".zip").
Result<void> unpack(const std::string& updateDir, const std::string& packagePath, mode_t mode);
Result<std::string> gzFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t mode);
Result<std::string> zipFileUnpack(const std::string& packagePath, const std::string& updateDir, mode_t mode);

}  // namespace zelk::updater
