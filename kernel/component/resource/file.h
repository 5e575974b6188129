// Whole-file reads and writes of providers' local copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::resource {

using WallTime = std::chrono::system_clock::time_point;

// The whole file; the error names the path ("open <path>: <reason>"). Past `limit` bytes it
// fails with "read <path>: file is larger than <limit> bytes".
Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

// Creates the missing parent directories (0755), then writes the bytes in place, creating or
// truncating the file (0666 less the umask).
Result<void> SafeWrite(const std::string& path, std::string_view bytes);

// The file's modification time; nothing when it cannot be read.
std::optional<WallTime> ModTime(const std::string& path);

bool FileExists(const std::string& path);

// Sets the access and modification times; errors are ignored.
void TouchFile(const std::string& path, WallTime t);

// A provider's update time as its JSON shows it (RFC 3339; the zero time as
// "0001-01-01T00:00:00Z").
std::string WallTimeJSON(WallTime t);
// Nanoseconds since the Unix epoch, as providers keep their update time in an atomic.
int64_t WallNanos(WallTime t);

}  // namespace zelk::resource
