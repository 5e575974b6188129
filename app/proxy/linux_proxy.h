// Picks the desktop's proxy backend and its tool, and runs that backend's start or stop list.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/proxy/proxy_commands.h"
#include "app/proxy/proxy_runner.h"

namespace zelk::app {

struct LinuxBackendSelection {
  LinuxProxyBackend backend;
  std::string tool;  // "gsettings", "kwriteconfig6" or "kwriteconfig5"
  bool operator==(const LinuxBackendSelection&) const = default;
};

class LinuxProxy {
 public:
  // Whether an executable of that name is on PATH. Called on the main loop; may block briefly.
  using HasExecutable = std::function<bool(const std::string& name)>;

  LinuxProxy();  // the platform's runner and PATH search
  LinuxProxy(ProxyCommandRunner runner, HasExecutable hasExecutable)
      : runner_(std::move(runner)), has_(std::move(hasExecutable)) {}

  // False without a home directory or without a usable backend; else the runner's result.
  ui::Task<bool> start(int port, std::vector<std::string> bypass, std::optional<std::string> desktop,
                       std::optional<std::string> home) const;
  ui::Task<bool> stop(std::optional<std::string> desktop, std::optional<std::string> home) const;

  // The desktop's own backend when it names one (no fallback when its tool is missing); else
  // gnome, then kde, whichever has its tool.
  std::optional<LinuxBackendSelection> resolveBackend(const std::optional<std::string>& desktop) const;

 private:
  std::optional<LinuxBackendSelection> Selection(LinuxProxyBackend backend) const;

  ProxyCommandRunner runner_;
  HasExecutable has_;
};

// Searches PATH for an executable file of that name.
bool HasExecutableOnPath(const std::string& name);

}  // namespace zelk::app
