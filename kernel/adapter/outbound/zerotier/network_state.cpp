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
  // Without a runtime there is no executor for a task, so the stack is closed in the caller's.
  if (!rt) {
    stack->Close();
    return;
  }
  boost::asio::co_spawn(
      rt->ex,
      [stack]() -> netio::Task<void> {
        stack->Close();
        co_return;
      },
      boost::asio::detached);
}

}  // namespace

// Call with state_mu_ held exclusively. Closing wakes all who wait on the old signal; the new one
// is for the next change, since a closed signal would let later waiters through at once.
void ZeroTier::notifyStateLocked() {
  state_ch_->Close();
  state_ch_ = notify::Signal::Make();
}

// Leaves runtime and stack alone; they are detached separately. The new generation makes a
// configuration that is still being applied go stale.
void ZeroTier::resetNetworkStateLocked(std::optional<Error> err) {
  config_ = {};
  latest_config_ = {};
  have_latest_config_ = retry_latest_config_ = false;
  network_err_ = std::move(err);
  logged_network_failure_.clear();
  ++config_generation_;
  notifyStateLocked();
}

// The resolver goes with the stack it depends on. The stack is handed back because closing it must
// wait until the caller has released the lock.
std::shared_ptr<tun::netstack::Stack> ZeroTier::detachStackLocked() {
  resolver_.reset();
  return std::exchange(tun_device_, nullptr);
}

std::pair<std::shared_ptr<ZeroTier::Runtime>, std::shared_ptr<tun::netstack::Stack>> ZeroTier::detachRuntimeLocked() {
  auto rt = std::exchange(runtime_, nullptr);
  return {std::move(rt), detachStackLocked()};
}

void ZeroTier::setNetworkFailureLocked(std::optional<Error> err, bool keep) {
  network_err_ = std::move(err);
  // There is something to retry only if a configuration is held, so keep alone is not enough.
  retry_latest_config_ = keep && have_latest_config_;
  notifyStateLocked();
}

bool ZeroTier::networkConfigCurrentLocked(const std::shared_ptr<Runtime>& rt, uint64_t generation,
                                          const zerotier::NetworkConfig& config) const {
  // The generation does not suffice: enqueueNetworkConfig replaces latest_config_ without raising
  // it, so the configuration is compared too.
  return generation == config_generation_ && rt == runtime_ && have_latest_config_ && latest_config_ == config;
}

// Also fits a snapshot taken while no configuration was held; config is then ignored.
bool ZeroTier::configSnapshotCurrentLocked(const std::shared_ptr<Runtime>& rt, uint64_t generation, bool hadLatest,
                                           const zerotier::NetworkConfig& config) const {
  return generation == config_generation_ && rt == runtime_ && have_latest_config_ == hadLatest &&
         (!hadLatest || latest_config_ == config);
}

// A null rt stands for whichever runtime is current.
bool ZeroTier::invalidateNetwork(const std::shared_ptr<Runtime>& rt, std::optional<Error> err, std::string loginURL) {
  std::shared_ptr<tun::netstack::Stack> stack;
  std::shared_ptr<Runtime> current;
  bool fresh = false;
  {
    std::unique_lock lock(state_mu_);
    if (ctx_.Done() || (rt && rt != runtime_)) return false;
    current = runtime_;
    stack = detachStackLocked();
    latest_config_ = {};
    have_latest_config_ = false;
    // This text identifies the failure for the comparison with the last one. With neither URL nor
    // error it is empty, which counts as fresh only if a failure was logged before.
    std::string text = !loginURL.empty() ? "authentication-required:" + loginURL : err ? err->Message() : std::string();
    fresh = text != logged_network_failure_;
    logged_network_failure_ = std::move(text);
    ++config_generation_;
    setNetworkFailureLocked(std::move(err), false);
  }
  CloseDetached(current, std::move(stack));
  return fresh;
}

bool ZeroTier::invalidateDevice(const std::shared_ptr<tun::netstack::Stack>& stack, Error err) {
  std::shared_ptr<tun::netstack::Stack> detached;
  std::shared_ptr<Runtime> current;
  {
    std::unique_lock lock(state_mu_);
    // A late report about a stack already replaced or detached changes nothing.
    if (ctx_.Done() || !stack || stack != tun_device_) return false;
    current = runtime_;
    detached = detachStackLocked();
    // Unlike invalidateNetwork, this keeps the latest configuration and marks it for a retry,
    // since the device failed and not the network.
    setNetworkFailureLocked(std::move(err), true);
  }
  CloseDetached(current, std::move(detached));
  return true;
}

bool ZeroTier::recordConfigFailure(const std::shared_ptr<Runtime>& rt, uint64_t generation, Error err,
                                   const zerotier::NetworkConfig& config) {
  std::unique_lock lock(state_mu_);
  // A failure of a superseded configuration must not overwrite the state of the newer one.
  if (ctx_.Done() || !networkConfigCurrentLocked(rt, generation, config)) return false;
  setNetworkFailureLocked(std::move(err), true);
  return true;
}

bool ZeroTier::clearLoggedNetworkFailure(const std::shared_ptr<Runtime>& rt) {
  std::unique_lock lock(state_mu_);
  // A null runtime is refused here, where invalidateNetwork accepts it.
  if (!rt || rt != runtime_) return false;
  logged_network_failure_.clear();
  return true;
}

}  // namespace zelk::outbound
