// The desktop proxy settings as the proxy manager drives them: start, stop and the crash
// recovery of the system proxy control, behind plain functions so that the manager's code,
// which sees the UI's models, never includes the control's own headers (both name a Proxy).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/error/error.h"

namespace zelk::app {

struct SystemProxyControl {
  // Points the desktop at 127.0.0.1:port (the marker file written on success); false when
  // refused (port outside 1..65535, no home, no backend) or a command failed.
  std::function<ui::Future<bool>(int64_t port, std::vector<std::string> bypass)> startSystemProxy;
  // Switches the desktop proxy off (the marker removed whatever the outcome).
  std::function<ui::Future<bool>(bool flushDns)> stopSystemProxy;
  // Switches off the settings that a run which ended without stopping them left behind.
  std::function<ui::Future<ui::Unit>()> recoverFromAbnormalExit;
};

// Over the application's own control (its data directory set at start).
SystemProxyControl DesktopSystemProxyControl();

// Over a control of its own with its marker in dataDir; an empty process start or executable
// check means the platform's.
using ProxyProcessStart =
    std::function<ui::Result<int>(const std::string& executable, const std::vector<std::string>& args)>;
using ProxyExecutableCheck = std::function<bool(const std::string& name)>;
SystemProxyControl MakeSystemProxyControl(std::string dataDir, ProxyProcessStart start = {},
                                          ProxyExecutableCheck hasExecutable = {});

}  // namespace zelk::app
