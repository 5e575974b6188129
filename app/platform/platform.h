// What the core link needs of the system: where the executables lie, whether the helper
// service may be used, the core manifest, and whether a process is still alive.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

#include "app/common/error/error.h"

namespace zelk::app {

// The running executable's path ("" when it cannot be read).
std::string executablePath();
// The directory of the running executable.
std::string executableDir();
// executableDir() joined with "ZelkCloudCore".
std::string corePath();
// False under an AppImage; else whether "/run/systemd/system" exists (tested once).
bool hasHelperService();

// "coreSha256" of "manifest.json" in the directory (default: the executable's), when it is
// 64 lowercase hexadecimal characters; none otherwise.
std::optional<std::string> readCoreSha256(const std::optional<std::string>& dir = std::nullopt);

// From /proc/<pid>/stat: not alive when missing, a zombie or dead. Other read errors fail.
ui::Result<bool> isProcessAlive(int64_t pid);
// The state letter after the last ")" of a stat line (exposed for tests).
bool StatSaysAlive(const std::string& stat);

}  // namespace zelk::app
