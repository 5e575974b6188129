/*
 * Turns a request to switch the desktop proxy on or off into one command list and hands it to the
 * runner. Start and stop take the same path: check the home directory, pair a backend with an
 * installed tool, build that pair's list, await the run. The chosen pair is not kept between
 * calls, so a stop resolves it afresh from the desktop name and tools of that moment.
 */
#include "app/proxy/linux_proxy.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zelk::app {

bool HasExecutableOnPath(const std::string& name) {
  // A slash could lead the path join below out of the searched directory, so only bare names are
  // looked up.
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const char* path = std::getenv("PATH");
  // The default serves an unset PATH only; a PATH set to nothing skips the loop and gives false.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t at = dirs.find(':');
    std::string dir(dirs.substr(0, at));
    // "/a:/b" yields "/a" and leaves "/b"; after the last piece the empty view ends the loop.
    dirs = at == std::string_view::npos ? std::string_view() : dirs.substr(at + 1);
    if (dir.empty()) continue;
    std::string candidate = (std::filesystem::path(dir) / name).string();
    std::error_code ec;
    // Directories usually carry the execute bit too, so access alone would accept them.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

LinuxProxy::LinuxProxy() : runner_(), has_(HasExecutableOnPath) {}

std::optional<LinuxBackendSelection> LinuxProxy::Selection(LinuxProxyBackend backend) const {
  if (backend == LinuxProxyBackend::kde) {
    // The order matters: with both tools installed, kwriteconfig6 wins.
    for (const char* tool : {"kwriteconfig6", "kwriteconfig5"}) {
      if (has_(tool)) return LinuxBackendSelection{backend, tool};
    }
    return std::nullopt;
  }
  if (has_("gsettings")) return LinuxBackendSelection{backend, "gsettings"};
  return std::nullopt;
}

std::optional<LinuxBackendSelection> LinuxProxy::resolveBackend(const std::optional<std::string>& desktop) const {
  if (auto preferred = LinuxProxyCommands::preferredBackend(desktop)) return Selection(*preferred);
  if (auto gnome = Selection(LinuxProxyBackend::gnome)) return gnome;
  return Selection(LinuxProxyBackend::kde);
}

ui::Task<bool> LinuxProxy::start(int port, std::vector<std::string> bypass, std::optional<std::string> desktop,
                                 std::optional<std::string> home) const {
  if (!home || home->empty()) co_return false;
  auto selection = resolveBackend(desktop);
  if (!selection) co_return false;
  co_return co_await runner_.run(
      LinuxProxyCommands::buildStartForBackend(selection->backend, bypass, *home, selection->tool, port));
}

ui::Task<bool> LinuxProxy::stop(std::optional<std::string> desktop, std::optional<std::string> home) const {
  if (!home || home->empty()) co_return false;
  auto selection = resolveBackend(desktop);
  if (!selection) co_return false;
  co_return co_await runner_.run(LinuxProxyCommands::buildStopForBackend(selection->backend, *home, selection->tool));
}

}  // namespace zelk::app
