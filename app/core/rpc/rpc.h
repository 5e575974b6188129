// Calls of the core's methods over the IPC binding: JSON requests with call ids, replies
// matched to the waiting calls, time limits, waiting calls failed when the transport drops,
// and the core's pushed batches routed to the event manager.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/print/print.h"
#include "app/core/events/events.h"
#include "app/core/transport/transport.h"

namespace zelk::app {

enum class CoreMethod {
  message,
  initVorta,
  getIsInit,
  forceGc,
  shutdown,
  validateConfig,
  validateConfigBytes,
  updateConfig,
  getConfig,
  getConfigBytes,
  getProxies,
  changeProxy,
  getTraffic,
  getTotalTraffic,
  resetTraffic,
  asyncTestDelay,
  getConnections,
  closeConnections,
  resetConnections,
  closeConnection,
  getExternalProviders,
  getExternalProvider,
  updateGeoData,
  updateExternalProvider,
  sideLoadExternalProvider,
  startLog,
  stopLog,
  startListener,
  stopListener,
  getCountryCode,
  getMemory,
  crash,
  setupConfig,
  clearEffect,
  deleteFile,
  updateDns,
};
std::string_view CoreMethodName(CoreMethod m);
std::optional<CoreMethod> CoreMethodFromName(std::string_view name);

// A failed core call.
class CoreMethodException : public ui::ErrorRecord {
 public:
  CoreMethodException(std::string code, std::string message, Json details = nullptr)
      : code(std::move(code)), message(std::move(message)), details(std::move(details)) {}
  std::string Text() const override;
  bool isCoreUnavailable() const { return code == "transport_disconnected" || code == "transport_error"; }

  std::string code;
  std::string message;
  Json details;  // null when there are none
};

ui::Error CoreFailure(std::string code, std::string message, Json details = nullptr);

// Debug for timeouts and an unavailable core, warning otherwise.
ui::PrintLevel coreFailureLogLevel(const ui::Error& error);

class CoreRpcClient {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{180};

  static std::shared_ptr<CoreRpcClient> Create(std::shared_ptr<DesktopCoreTransportBinding> binding,
                                               CoreEventManager* events = &CoreEventManager::instance());

  // Tells whether no core session exists and none is being started (the core died or was
  // stopped): a call then fails at once with "transport_disconnected" instead of waiting for a
  // connection that nobody is going to make.
  void SetNoSession(std::function<bool()> noSession) { no_session_ = std::move(noSession); }

  // The reply's result, or none when the call timed out; a failure is a CoreMethodException.
  ui::Future<ui::Result<std::optional<Json>>> invoke(CoreMethod method, Json arguments = nullptr,
                                                     std::optional<ui::Duration> timeout = std::nullopt);
  ui::Future<ui::Unit> close();
  size_t PendingCalls() const { return pending_.size(); }

 private:
  using Handle = ui::Completer<ui::Result<Json>>;
  CoreRpcClient(std::shared_ptr<DesktopCoreTransportBinding> binding, CoreEventManager* events)
      : binding_(std::move(binding)), events_(events), last_reply_(ui::Clock::now()) {}
  void Subscribe();
  ui::Task<ui::Result<std::optional<Json>>> Call(CoreMethod method, Json arguments, ui::Duration timeout);
  void HandleFrame(const std::string& frame);
  void HandleEvent(const DesktopTransportEvent& ev);
  void FailPending(const ui::Error& error);

  std::shared_ptr<DesktopCoreTransportBinding> binding_;
  CoreEventManager* events_;
  std::map<std::string, Handle> pending_;
  uint64_t counter_ = 0;
  bool closed_ = false;
  std::optional<ui::Future<ui::Unit>> close_op_;
  ui::TimePoint last_reply_;
  std::function<bool()> no_session_;
  ui::Subscription frame_sub_;
  ui::Subscription event_sub_;
  ui::TaskScope scope_;
};

}  // namespace zelk::app
