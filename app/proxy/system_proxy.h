// The desktop's system proxy: SystemProxy starts and stops it for the current desktop
// (XDG_CURRENT_DESKTOP, HOME); NetworkCleanup wraps both with a marker file in the data
// directory, so that settings left behind by a crash are switched off at the next start.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/task.h"
#include "app/common/schedule/job_chain.h"
#include "app/proxy/linux_proxy.h"

namespace zelk::app {

class SystemProxy {
 public:
  SystemProxy() = default;
  explicit SystemProxy(LinuxProxy linux) : linux_(std::move(linux)) {}

  // Ports outside 1..65535 give false before anything runs.
  ui::Task<bool> startProxy(int port, std::vector<std::string> bypass) const;
  ui::Task<bool> stopProxy() const;

 private:
  LinuxProxy linux_;
};

class NetworkCleanup {
 public:
  static constexpr const char* kMarkerName = "system_proxy_active.marker";

  // proxy may be null (no system proxy on this platform); dataDir holds the marker file.
  NetworkCleanup(std::shared_ptr<const SystemProxy> proxy, std::string dataDir)
      : proxy_(std::move(proxy)), data_dir_(std::move(dataDir)) {}

  // Starts and stops run one after another in the order they were asked for: a stop asked
  // while a start is still writing the settings (the exit, say) runs after it, not under it.
  // startProxy; on success the marker file is written.
  ui::Task<bool> startSystemProxy(int port, std::vector<std::string> bypass) const;
  // stopProxy, then the marker is removed whatever the stop gave, then the DNS flush if asked.
  ui::Task<bool> stopSystemProxy(bool flushDns = false) const;
  // When the marker of an earlier run is still there, switches the desktop proxy off.
  ui::Task<void> recoverFromAbnormalExit() const;

  void markProxyActive() const;
  void clearProxyMarker() const;
  bool hasStaleProxyMarker() const;
  // Nothing to flush on this platform.
  ui::Task<void> flushSystemDnsCache() const;

  std::string MarkerPath() const;

 private:
  ui::Task<bool> InOrder(std::function<ui::Task<bool>()> step) const;

  std::shared_ptr<const SystemProxy> proxy_;
  std::string data_dir_;
  mutable ui::JobChain chain_;
};

// The application's system proxy control, created on first use over the data directory that
// the start sequence names (SetSystemProxyDataDir, before the first use).
void SetSystemProxyDataDir(std::string dir);
const NetworkCleanup& networkCleanup();

}  // namespace zelk::app
