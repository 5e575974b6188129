/*
 * Answers questions about the running system from /proc, /run, the environment and the manifest
 * beside the executable. The executable's own path is the root of the lookups for the core and, by
 * default, for its manifest.
 */
#include "app/platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/common/json/json_parse.h"
#include "app/common/utils/text.h"

namespace zelk::app {

std::string executablePath() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n <= 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

std::string executableDir() {
  const std::string path = executablePath();
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  // An executable directly under the root, such as /app, gives "/" rather than an empty string.
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string corePath() { return executableDir() + "/ZelkCloudCore"; }

bool hasHelperService() {
  // Checked on every call, before the cached systemd answer.
  if (std::getenv("APPIMAGE")) return false;
  static const bool systemd = [] {
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  }();
  return systemd;
}

std::optional<std::string> readCoreSha256(const std::optional<std::string>& dir) {
  std::ifstream in(dir.value_or(executableDir()) + "/manifest.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = ui::ParseJsonOrDiscarded(ss.str());
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("coreSha256");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string digest = it->get<std::string>();
  if (!ui::IsLowerHex(digest, 64)) return std::nullopt;
  return digest;
}

// The process name may itself contain parentheses: in "7 (a) Z) S 1" the last one leads to S,
// alive, while the first would give Z.
bool StatSaysAlive(const std::string& stat) {
  auto close = stat.rfind(')');
  std::string rest = close == std::string::npos ? stat : stat.substr(close + 1);
  size_t b = rest.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  char state = rest[b];
  return state != 'Z' && state != 'X';
}

ui::Result<bool> isProcessAlive(int64_t pid) {
  if (pid <= 0) return false;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::ifstream in(path);
  if (!in) {
    // An errno of 0 is also taken as a missing process.
    if (errno == ENOENT || errno == ESRCH || errno == 0) return false;
    return ui::Fail(ui::Error::FromErrno("read " + path, errno));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return StatSaysAlive(ss.str());
}

}  // namespace zelk::app
