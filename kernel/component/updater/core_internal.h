// Steps of the kernel self-updater, for its tests.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::updater {

inline constexpr int64_t kMaxPackageSize = 33554432;  // 32 MiB; a package this large is refused

// The channel directory: "alpha" and "release" (any case) by name, anything else by whether
// the kernel version begins with "alpha".
std::string chooseChannel(std::string_view channel, std::string_view kernelVersion);
// "pardus-linux-amd64-<level>".
std::string coreBaseName();
netio::Task<Result<std::string>> getLatestVersion(std::string url);
netio::Task<Result<void>> download(std::string updateDir, std::string packagePath, std::string url);

}  // namespace zelk::updater
