/*
 * Builds the objects behind each core call and closes them in order. Create fills unset options,
 * gives the life cycle a launcher resolver and a transport factory, then puts the RPC client on
 * the life cycle's binding. Failures the life cycle reports become crash events.
 */
#include "app/core/service/core_service.h"

#include "app/platform/platform.h"

namespace zelk::app {

std::shared_ptr<CoreService> CoreService::Create(CoreServiceOptions o) {
  if (o.socketPath.empty()) o.socketPath = unixSocketPath();
  if (o.corePath.empty()) o.corePath = app::corePath();
  if (!o.processStart) o.processStart = StartChildProcess;
  // restartIpcServer alone decides: a bridge without it is replaced whole, even if its other
  // operations are set.
  if (!o.bridge.restartIpcServer) o.bridge = IpcBridgeOperations::Native();
  HelperClient* helper = o.helper ? o.helper : &HelperClient::instance();
  CoreEventManager* events = o.events ? o.events : &CoreEventManager::instance();
  const bool usable = o.hasHelperService.value_or(hasHelperService());

  auto direct = std::make_shared<DirectCoreLauncher>(o.processStart, o.corePath);
  auto via_helper = std::make_shared<HelperLauncher>(helper, isProcessAlive);
  auto resolver =
      std::make_shared<HelperLauncherResolver>(usable, direct, via_helper, [helper] { return helper->readiness(); });
  auto service = std::shared_ptr<CoreService>(new CoreService);
  service->lifecycle_ = DesktopCoreLifecycle::Create(
      [resolver] { return resolver->resolve(); },
      [path = o.socketPath, bridge = o.bridge] { return IPCCoreTransport::Create(path, bridge); }, o.timeouts);
  service->rpc_ = CoreRpcClient::Create(service->lifecycle_->binding(), events);
  // The weak pointer keeps the client from owning the life cycle; once that is gone, calls fail at
  // once.
  service->rpc_->SetNoSession([lifecycle = std::weak_ptr(service->lifecycle_)] {
    auto l = lifecycle.lock();
    return !l || l->hasNoSession();
  });
  service->failure_sub_ = service->lifecycle_->failures().Listen([events](const DesktopCoreFailure& f) {
    events->sendEvent(CoreEvent{CoreEventType::crash, f.cause ? f.cause->Text() : std::string("core done")});
  });
  return service;
}

CoreService& CoreService::instance() {
  // Never deleted, so no destructor runs at exit.
  static auto* service = new std::shared_ptr<CoreService>(Create());
  return **service;
}

DesktopCoreLifecycle::Outcome CoreService::close() {
  // Repeated calls share the first call's outcome.
  if (!close_op_) close_op_ = scope_.Start(DoClose());
  return *close_op_;
}

ui::Task<ui::Result<CoreLifecycleResult>> CoreService::DoClose() {
  auto closed = co_await lifecycle_->close();
  co_await rpc_->close();
  // Cancelled last, so failures reported during closing still reach the event manager.
  failure_sub_.Cancel();
  co_return closed;
}

}  // namespace zelk::app
