// The network state of the outbound: what makes it usable or failed, and the broadcast of its
// changes to the dials that wait for it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/runtime.h"

#include "kernel/adapter/outbound/zerotier/runtime.h"

namespace zelk::outbound {
namespace {

// A dropped stack is closed outside every lock of the outbound, in a task of its own.
void CloseDetached(const std::shared_ptr<ZeroTier::Runtime>& rt, std::shared_ptr<tun::netstack::Stack> stack) {
  if (!stack) return;
  if (!rt) {
    stack->Close();
    return;
  }
  boost::asio::co_spawn(
      rt->ex, [stack]() -> netio::Task<void> {
        stack->Close();
        co_return;
      },
      boost::asio::detached);
}

}  // namespace

void ZeroTier::notifyStateLocked() {
  stateCh_->Close();
  stateCh_ = notify::Signal::Make();
}

void ZeroTier::resetNetworkStateLocked(std::optional<Error> err) {
  config_ = {};
  latestConfig_ = {};
  haveLatestConfig_ = retryLatestConfig_ = false;
  networkErr_ = std::move(err);
  loggedNetworkFailure_.clear();
  ++configGeneration_;
  notifyStateLocked();
}

std::shared_ptr<tun::netstack::Stack> ZeroTier::detachStackLocked() {
  resolver_.reset();
  return std::exchange(tunDevice_, nullptr);
}

std::pair<std::shared_ptr<ZeroTier::Runtime>, std::shared_ptr<tun::netstack::Stack>> ZeroTier::detachRuntimeLocked() {
  auto rt = std::exchange(runtime_, nullptr);
  return {std::move(rt), detachStackLocked()};
}

void ZeroTier::setNetworkFailureLocked(std::optional<Error> err, bool keep) {
  networkErr_ = std::move(err);
  retryLatestConfig_ = keep && haveLatestConfig_;
  notifyStateLocked();
}

bool ZeroTier::networkConfigCurrentLocked(const std::shared_ptr<Runtime>& rt, uint64_t generation,
                                          const zerotier::NetworkConfig& config) const {
  return generation == configGeneration_ && rt == runtime_ && haveLatestConfig_ && latestConfig_ == config;
}

bool ZeroTier::configSnapshotCurrentLocked(const std::shared_ptr<Runtime>& rt, uint64_t generation, bool hadLatest,
                                           const zerotier::NetworkConfig& config) const {
  return generation == configGeneration_ && rt == runtime_ && haveLatestConfig_ == hadLatest &&
         (!hadLatest || latestConfig_ == config);
}

bool ZeroTier::invalidateNetwork(const std::shared_ptr<Runtime>& rt, std::optional<Error> err, std::string loginURL) {
  std::shared_ptr<tun::netstack::Stack> stack;
  std::shared_ptr<Runtime> current;
  bool fresh = false;
  {
    std::unique_lock lock(stateMu_);
    if (ctx_.Done() || (rt && rt != runtime_)) return false;
    current = runtime_;
    stack = detachStackLocked();
    latestConfig_ = {};
    haveLatestConfig_ = false;
    std::string text = !loginURL.empty() ? "authentication-required:" + loginURL : err ? err->Message() : std::string();
    fresh = text != loggedNetworkFailure_;
    loggedNetworkFailure_ = std::move(text);
    ++configGeneration_;
    setNetworkFailureLocked(std::move(err), false);
  }
  CloseDetached(current, std::move(stack));
  return fresh;
}

bool ZeroTier::invalidateDevice(const std::shared_ptr<tun::netstack::Stack>& stack, Error err) {
  std::shared_ptr<tun::netstack::Stack> detached;
  std::shared_ptr<Runtime> current;
  {
    std::unique_lock lock(stateMu_);
    if (ctx_.Done() || !stack || stack != tunDevice_) return false;
    current = runtime_;
    detached = detachStackLocked();
    setNetworkFailureLocked(std::move(err), true);
  }
  CloseDetached(current, std::move(detached));
  return true;
}

bool ZeroTier::recordConfigFailure(const std::shared_ptr<Runtime>& rt, uint64_t generation, Error err,
                                   const zerotier::NetworkConfig& config) {
  std::unique_lock lock(stateMu_);
  if (ctx_.Done() || !networkConfigCurrentLocked(rt, generation, config)) return false;
  setNetworkFailureLocked(std::move(err), true);
  return true;
}

bool ZeroTier::clearLoggedNetworkFailure(const std::shared_ptr<Runtime>& rt) {
  std::unique_lock lock(stateMu_);
  if (!rt || rt != runtime_) return false;
  loggedNetworkFailure_.clear();
  return true;
}

}  // namespace zelk::outbound
