// SHA-256 of an open file, read incrementally so the file is never held in memory whole.
#pragma once

#include <string>

#include "helper/service/hub/error.h"

namespace zelk::hub {

inline constexpr size_t kHashReadSize = 4096;

// 64 lowercase hexadecimal characters; reads fd from its current offset to the end.
HelperResult<std::string> Sha256OfFile(int fd);

}  // namespace zelk::hub
