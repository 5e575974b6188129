/*
 * Connects the desktop proxy to the process environment and keeps a marker file in step with it.
 * Starts and stops go through InOrder onto one job chain, then to SystemProxy, which reads the
 * environment anew on every call. The marker is changed inside the same chained step as the
 * settings, so the two cannot interleave with another request. Recovery is a marker check followed
 * by an ordinary queued stop.
 */
#include "app/proxy/system_proxy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string& DataDir() {
  // A function-local static exists from its first use, whatever the order in which other globals
  // are initialized.
  static std::string dir;
  return dir;
}

}  // namespace

ui::Task<bool> SystemProxy::startProxy(int port, std::vector<std::string> bypass) const {
  if (port < 1 || port > 65535) co_return false;
  co_return co_await linux_.start(port, std::move(bypass), Env("XDG_CURRENT_DESKTOP"), Env("HOME"));
}

ui::Task<bool> SystemProxy::stopProxy() const {
  co_return co_await linux_.stop(Env("XDG_CURRENT_DESKTOP"), Env("HOME"));
}

std::string NetworkCleanup::MarkerPath() const { return (std::filesystem::path(data_dir_) / kMarkerName).string(); }

ui::Task<bool> NetworkCleanup::InOrder(std::function<ui::Task<bool>()> step) const {
  // The chained job returns no value, so the step's answer travels through this shared slot; it
  // stays false if the step never runs.
  auto ok = std::make_shared<bool>(false);
  (void)co_await chain_.Run([step = std::move(step), ok]() -> ui::Task<ui::Result<void>> {
    // A coroutine frame copies its parameters but not the captures of its lambda. Passing run and
    // out as parameters keeps them alive across suspensions even when the lambda is gone.
    return [](std::function<ui::Task<bool>()> run, std::shared_ptr<bool> out) -> ui::Task<ui::Result<void>> {
      *out = co_await run();
      // The chain is told of success even when the step gave false; only the slot carries that
      // answer.
      co_return ui::Result<void>{};
    }(step, ok);
  });
  co_return *ok;
}

ui::Task<bool> NetworkCleanup::startSystemProxy(int port, std::vector<std::string> bypass) const {
  // Only the lower bound is checked here; startProxy rejects ports above 65535.
  if (!proxy_ || port < 1) co_return false;
  co_return co_await InOrder([this, port, bypass = std::move(bypass)] {
    // Parameters instead of captures, as in InOrder. self is a plain pointer, so this object must
    // outlive the steps it has queued.
    return [](const NetworkCleanup* self, int port, std::vector<std::string> bypass) -> ui::Task<bool> {
      bool ok = co_await self->proxy_->startProxy(port, std::move(bypass));
      if (ok) self->markProxyActive();
      co_return ok;
    }(this, port, bypass);
  });
}

ui::Task<bool> NetworkCleanup::stopSystemProxy(bool flushDns) const {
  if (!proxy_) co_return false;
  co_return co_await InOrder([this, flushDns] {
    return [](const NetworkCleanup* self, bool flushDns) -> ui::Task<bool> {
      bool ok = co_await self->proxy_->stopProxy();
      // Done before this step ends, so it cannot remove the marker of a start queued behind it.
      self->clearProxyMarker();
      if (flushDns) co_await self->flushSystemDnsCache();
      co_return ok;
    }(this, flushDns);
  });
}

ui::Task<void> NetworkCleanup::recoverFromAbnormalExit() const {
  // Only the file's presence is tested, so this belongs before the run's own first start, whose
  // marker would look the same.
  if (!hasStaleProxyMarker()) co_return;
  ui::commonPrint().log("detected stale system proxy from abnormal exit, recovering network", ui::PrintLevel::warning);
  co_await stopSystemProxy(true);
}

void NetworkCleanup::markProxyActive() const {
  if (data_dir_.empty()) return;
  std::error_code ec;
  // Errors are swallowed here and by the stream: an unwritable folder costs the marker, not the
  // start.
  std::filesystem::create_directories(data_dir_, ec);
  std::ofstream out(MarkerPath(), std::ios::trunc);
  out << "1";
}

void NetworkCleanup::clearProxyMarker() const {
  if (data_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(MarkerPath(), ec);
}

bool NetworkCleanup::hasStaleProxyMarker() const {
  if (data_dir_.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(MarkerPath(), ec);
}

ui::Task<void> NetworkCleanup::flushSystemDnsCache() const { co_return; }

void SetSystemProxyDataDir(std::string dir) { DataDir() = std::move(dir); }

const NetworkCleanup& networkCleanup() {
  // The directory is read once, here; later SetSystemProxyDataDir calls do not reach the instance.
  // It is never deleted, so no destructor runs at exit.
  static const NetworkCleanup* instance = new NetworkCleanup(std::make_shared<const SystemProxy>(), DataDir());
  return *instance;
}

}  // namespace zelk::app
