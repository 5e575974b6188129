// Watching the machine's network. The network update monitor listens to rtnetlink for link,
// address and route changes and calls its callbacks on its own thread after each burst of
// changes. The default-interface monitor follows the main table's default route over it and
// tells its callbacks when the interface changes or is lost.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::tun {

class NetworkUpdateMonitor {
 public:
  using Callback = std::function<void()>;
  NetworkUpdateMonitor() = default;
  ~NetworkUpdateMonitor() { (void)Close(); }
  NetworkUpdateMonitor(const NetworkUpdateMonitor&) = delete;
  NetworkUpdateMonitor& operator=(const NetworkUpdateMonitor&) = delete;

  void RegisterCallback(Callback cb);
  Result<void> Start();
  Result<void> Close();

 private:
  void Loop();
  std::mutex mu_;
  std::vector<Callback> callbacks_;
  int sock_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

struct DefaultInterface {
  int Index = 0;
  std::string Name;
};

class DefaultInterfaceMonitor {
 public:
  // Called with the new interface, or with none (Index 0) when it is lost.
  using Callback = std::function<void(const DefaultInterface*)>;
  explicit DefaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> network) : network_(std::move(network)) {}

  void RegisterCallback(Callback cb);
  // Reads the current default interface, then follows the network monitor.
  Result<void> Start();
  Result<void> Close();
  // The current default interface; Index 0 when there is none.
  DefaultInterface Current() const;
  // Re-reads the default route now (also what each network change does).
  void Check();

 private:
  std::shared_ptr<NetworkUpdateMonitor> network_;
  mutable std::mutex mu_;
  DefaultInterface current_;
  std::vector<Callback> callbacks_;
  std::atomic<bool> closed_{false};
};

}  // namespace zelk::tun
