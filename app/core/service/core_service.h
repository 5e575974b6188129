// CoreService: the process-wide wiring of the core's life cycle, launchers, helper client,
// IPC binding and RPC client; the one way the typed controller reaches the core.
#pragma once

#include <memory>
#include <optional>

#include "app/core/events/events.h"
#include "app/core/lifecycle/lifecycle.h"
#include "app/core/rpc/rpc.h"

namespace zelk::app {

struct CoreServiceOptions {
  std::string socketPath;                // default: unixSocketPath()
  std::string corePath;                  // default: corePath()
  std::optional<bool> hasHelperService;  // default: hasHelperService()
  HelperClient* helper = nullptr;        // default: the process-wide client
  ProcessStart processStart;             // default: StartChildProcess
  IpcBridgeOperations bridge;            // default: the native bridge
  DesktopCoreTimeouts timeouts;
  CoreEventManager* events = nullptr;  // default: the process-wide manager
};

class CoreService {
 public:
  static std::shared_ptr<CoreService> Create(CoreServiceOptions options = {});
  // Created on first use, never replaced.
  static CoreService& instance();

  ui::Future<ui::Result<std::optional<Json>>> invokeMethod(CoreMethod method, Json arguments = nullptr,
                                                           std::optional<ui::Duration> timeout = std::nullopt) {
    return rpc_->invoke(method, std::move(arguments), timeout);
  }
  DesktopCoreLifecycle::Outcome start() { return lifecycle_->start(); }
  DesktopCoreLifecycle::Outcome stop() { return lifecycle_->stop(); }
  DesktopCoreLifecycle::Outcome restart() { return lifecycle_->restart(); }
  DesktopCoreLifecycle::Outcome close();
  bool isConnected() const { return lifecycle_->state().phase == DesktopCorePhase::running; }

  const std::shared_ptr<DesktopCoreLifecycle>& lifecycle() const { return lifecycle_; }
  const std::shared_ptr<CoreRpcClient>& rpc() const { return rpc_; }

 private:
  ui::Task<ui::Result<CoreLifecycleResult>> DoClose();
  std::shared_ptr<DesktopCoreLifecycle> lifecycle_;
  std::shared_ptr<CoreRpcClient> rpc_;
  ui::Subscription failure_sub_;
  std::optional<DesktopCoreLifecycle::Outcome> close_op_;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
