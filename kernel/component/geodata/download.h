// The download of a missing or invalid geo database: one GET through the kernel's request
// function, bounded by 90 s, its body written over the path.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::geodata {

inline constexpr std::chrono::seconds kDownloadTimeout{90};

// The file is opened for writing, created with mode 0644 when absent and not truncated; the
// response status is not examined.
boost::asio::awaitable<Result<void>> downloadToPath(std::string url, std::string path);

// downloadToPath run on the package's own download thread; the caller waits for it. The
// requests' connections (through the tunnel or direct) live on that thread too, so a caller
// on any thread, an I/O thread of the kernel included, cannot starve them.
Result<void> DownloadToPathAndWait(const std::string& url, const std::string& path);

}  // namespace zelk::geodata
