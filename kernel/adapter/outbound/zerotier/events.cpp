// The node's events: log lines, network failures, and the recovery from an identity
// collision.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/zerotier/runtime.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::outbound {
namespace {

using zerotier::EventKind;

// Applies to a configured identity only, which cannot be replaced. A generated one is rotated and
// the node started again without this wait.
constexpr auto kCollisionRetry = std::chrono::seconds(30);

}  // namespace

// Decides whether an event still concerns the runtime in use. The answer can be outdated as soon
// as the lock is released, so the methods that change state on an event compare rt with runtime_
// again under their own lock.
bool ZeroTier::acceptNodeEvent(const std::shared_ptr<Runtime>& rt, const zerotier::Event& e) const {
  // Tested before anything else, so that the shutdown is still logged when the outbound has ended
  // or the runtime is already detached.
  if (e.Is(EventKind::NodeDown)) return true;
  if (ctx_.Done() || !rt) return false;
  // Without a node there is no network state to compare the event with, so it is accepted, and rt
  // is not compared with runtime_ either.
  if (!rt->node) return true;
  {
    std::shared_lock lock(state_mu_);
    if (rt != runtime_) return false;
  }
  // The node is asked after state_mu_ is released, so that its own work does not run under the
  // outbound's lock.
  return zerotier::EventMatchesState(e, rt->node->Network(network_id_));
}

void ZeroTier::handleNodeEvent(const std::shared_ptr<Runtime>& rt, const zerotier::Event& e) {
  if (!acceptNodeEvent(rt, e)) return;
  const std::string& name = option_.Name;
  const auto addr = zerotier::AddressText(e.node);
  const bool adhoc = zerotier::IsAdHoc(e.networkID);
  // Every role other than Leaf is logged as a root, with its role name.
  const bool root = e.role != zerotier::PeerRole::Leaf;
  // The kind arrives as a plain number and the switch has no default: a value that no case names
  // drops out of it to the "ignored unknown" line at the end.
  switch (static_cast<EventKind>(e.kind)) {
    case EventKind::NodeUp:
      if (zerotier::IsAdHoc(network_id_)) {
        log::Infoln("[ZeroTier]({}) node {} initialized", name, addr);
      } else {
        log::Infoln("[ZeroTier]({}) node {} initialized; authorize this ID on network {:016x}", name, addr,
                    network_id_);
      }
      return;
    case EventKind::NodeOnline:
      log::Infoln("[ZeroTier]({}) node {} is online via {}", name, addr, zerotier::EndpointText(e.endpoint));
      return;
    case EventKind::NodeOffline:
      log::Warnln("[ZeroTier]({}) node {} is offline", name, addr);
      return;
    case EventKind::NodeDown:
      log::Debugln("[ZeroTier]({}) node {} shut down", name, addr);
      return;
    case EventKind::IdentityCollision:
      // The recovery waits for operation_mu_ and then for the node to close, so it runs as a task
      // on a strand of its own and not inside this handler. The shared pointers it is given keep
      // the outbound and the runtime alive until it is done.
      boost::asio::co_spawn(
          NewStrandOf(rt->ex),
          recoverIdentityCollision(std::static_pointer_cast<ZeroTier>(shared_from_this()), rt, e.node),
          boost::asio::detached);
      return;
    case EventKind::NetworkConfigPending:
      log::Debugln("[ZeroTier]({}) requesting configuration for network {:016x}", name, e.networkID);
      return;
    case EventKind::NetworkConfigReady:
      // A false result means that rt is no longer the current runtime. A true one has also
      // forgotten the last logged failure, so if the network fails again the same way, that is
      // logged again.
      if (!clearLoggedNetworkFailure(rt)) return;
      if (adhoc) {
        log::Infoln("[ZeroTier]({}) network {:016x} ad-hoc configuration created", name, e.networkID);
      } else {
        log::Infoln("[ZeroTier]({}) network {:016x} controller configuration accepted", name, e.networkID);
      }
      return;
    case EventKind::NetworkConfigChanged:
      if (!clearLoggedNetworkFailure(rt)) return;
      if (adhoc) {
        log::Debugln("[ZeroTier]({}) network {:016x} ad-hoc configuration refresh accepted", name, e.networkID);
      } else {
        log::Debugln("[ZeroTier]({}) network {:016x} controller configuration update accepted", name, e.networkID);
      }
      return;
    case EventKind::NetworkAccessDenied:
      // The call is made for its effect: it drops the stack and records the error. It returns true
      // only when the failure differs from the last one logged, so a node that repeats the denial
      // does not repeat the warning.
      if (invalidateNetwork(rt, Error("ZeroTier network access denied")))
        log::Warnln("[ZeroTier]({}) network {:016x} access denied", name, e.networkID);
      return;
    case EventKind::NetworkNotFound: {
      Error err(adhoc ? "unsupported ZeroTier ad-hoc network ID"
                      : "ZeroTier network not found or controller unsupported");
      if (invalidateNetwork(rt, err)) log::Warnln("[ZeroTier]({}) network {:016x}: {}", name, e.networkID, err);
      return;
    }
    case EventKind::NetworkAuthRequired: {
      auto url = zerotier::LoginURL(e.auth);
      if (url) {
        // Waiting for a login is recorded without an error. The URL is passed along because it is
        // part of the text compared for repeats, so a new URL is logged while the same one is not.
        if (invalidateNetwork(rt, std::nullopt, *url))
          log::Infoln("[ZeroTier]({}) network {:016x} authentication required; complete login at {}", name, e.networkID,
                      *url);
        return;
      }
      // With no usable URL the user has nothing to complete, so this becomes an ordinary network
      // error.
      Error err = Errorf("ZeroTier network authentication required: {}", url.error());
      if (invalidateNetwork(rt, err)) log::Warnln("[ZeroTier]({}) network {:016x}: {}", name, e.networkID, err);
      return;
    }
    case EventKind::NetworkLeft:
      if (invalidateNetwork(rt, Error("ZeroTier network was left")))
        log::Warnln("[ZeroTier]({}) network {:016x} was left", name, e.networkID);
      return;
    case EventKind::PeerIdentityLearned:
      if (root) {
        log::Debugln("[ZeroTier]({}) loaded {} root identity {}", name, zerotier::RoleName(e.role),
                     zerotier::AddressText(e.peer));
      } else {
        log::Debugln("[ZeroTier]({}) loaded peer identity {}", name, zerotier::AddressText(e.peer));
      }
      return;
    case EventKind::PeerPathLearned:
      if (root) {
        log::Debugln("[ZeroTier]({}) {} root {} authenticated path {}", name, zerotier::RoleName(e.role),
                     zerotier::AddressText(e.peer), zerotier::EndpointText(e.endpoint));
      } else {
        log::Debugln("[ZeroTier]({}) peer {} authenticated path {}", name, zerotier::AddressText(e.peer),
                     zerotier::EndpointText(e.endpoint));
      }
      return;
    case EventKind::PeerRouteChanged: {
      const auto peer = zerotier::AddressText(e.peer);
      // A direct route may come without one valid endpoint; the next branch then reports the
      // number of paths instead.
      if (e.route == zerotier::PeerRoute::Direct && e.endpoint.Valid()) {
        log::Debugln("[ZeroTier]({}) peer {} selected direct route via {}", name, peer,
                     zerotier::EndpointText(e.endpoint));
      } else if (e.route == zerotier::PeerRoute::Direct) {
        log::Debugln("[ZeroTier]({}) peer {} selected {} direct paths", name, peer, e.pathCount);
      } else if (e.route == zerotier::PeerRoute::Relayed) {
        log::Debugln("[ZeroTier]({}) peer {} selected upstream relay route", name, peer);
      } else {
        log::Debugln("[ZeroTier]({}) peer {} selected unknown route {}", name, peer, static_cast<int>(e.route));
      }
      return;
    }
    case EventKind::LocalSurfaceChanged:
      log::Debugln(
          "[ZeroTier]({}) external surface changed {} -> {} after report from {} root {}; revalidating {} paths", name,
          zerotier::EndpointText(e.previous), zerotier::EndpointText(e.endpoint), zerotier::RoleName(e.reporterRole),
          zerotier::AddressText(e.reporter), e.pathCount);
      return;
  }
  log::Debugln("[ZeroTier]({}) ignored unknown node event {}", name, e.kind);
}

// Holds operation_mu_ from detaching the old node until the new one has started, so that no
// configuration is applied in between. The order is: detach, rotate the identity, close the node,
// start again.
netio::Task<void> ZeroTier::recoverIdentityCollision(std::shared_ptr<ZeroTier> self, std::shared_ptr<Runtime> rt,
                                                     zerotier::NodeAddress collided) {
  if (!co_await self->operation_mu_.Lock()) co_return;
  notify::AsyncRWMutex::Guard guard(&self->operation_mu_, false);
  // The outbound may have been closed while this task waited for the lock.
  if (self->closed_.load() || self->ctx_.Done()) co_return;
  std::shared_ptr<tun::netstack::Stack> stack;
  std::optional<Error> err;
  std::shared_ptr<notify::Signal> closing;
  {
    // endMu is taken before state_mu_ and held until wake has run, so for others that take endMu,
    // detaching the runtime and waking it with its stack are one step.
    std::unique_lock end(rt->endMu);
    {
      std::unique_lock lock(self->state_mu_);
      // The collision may be old news by now: another runtime may be in place, or a first report
      // of the same collision may have detached this one already, and then the task ends here.
      if (rt != self->runtime_ || rt->nodeAddress != collided) co_return;
      std::tie(std::ignore, stack) = self->detachRuntimeLocked();
      // A Close from now on finds no runtime; its Stopped() waits for this node's stop.
      closing = self->markClosingLocked();
      // A configured identity cannot be exchanged, so the error stays on the outbound. From here
      // on err also tells the two cases apart: set means stop and wait for the retry time, empty
      // means rotate and restart.
      if (self->configured_identity_) {
        err = Errorf("configured ZeroTier identity {}: {}", zerotier::AddressText(collided),
                     zerotier::ErrIdentityCollision());
        self->identity_collision_retry_at_ = Clock::now() + kCollisionRetry;
      }
      self->resetNetworkStateLocked(err);
    }
    rt->wake(stack);
  }
  // The identity rotates before this task can let go of the lock, which a loop that ends
  // first makes it do at once: a start may then come before the node below has closed, and
  // would take the collided identity. The node keeps its own, which it read as it started.
  const std::string& name = self->option_.Name;
  if (err) {
    log::Warnln("[ZeroTier]({}) {}; the next use can retry in {}s", name, *err, kCollisionRetry.count());
  } else {
    // A failed rotation is only logged; the restart below is tried all the same.
    if (auto r = self->state_store_->RotateCollidedIdentity(); !r)
      log::Warnln("[ZeroTier]({}) unable to rotate collided identity: {}", name, r.error());
    log::Warnln("[ZeroTier]({}) node {} has an identity collision; generating a new identity", name,
                zerotier::AddressText(collided));
  }
  // The node closes on a loop of a blocking thread, as Close's does: its transport and tasks
  // may take longer than this loop lives, and a wait for them here would be held outside the
  // loop, aimed at it after its end.
  auto closed = notify::Signal::Make();
  // The weak pointer keeps this callback from holding the outbound alive. If the outbound is gone,
  // the callback closes the closing signal itself, so that whoever waits on it is released. The
  // closed signal comes last, so the wait below resumes only after endClosing.
  Runtime::closeAway(rt, {}, [weak = std::weak_ptr<ZeroTier>(self), closing, closed] {
    if (auto z = weak.lock()) {
      z->endClosing(closing);
    } else {
      closing->Close();
    }
    closed->Close();
  });
  {
    // A loop that ends first drops this task here, and the next use starts the node.
    auto ended = notify::Signal::Make();
    LoopEndAction onLoopEnd(co_await boost::asio::this_coro::executor, [ended] { ended->Close(); });
    // Index 0 is closed, the first in the list. Any other result means that the loop is ending and
    // nothing should be started on it.
    if (co_await notify::WaitAny({closed, ended}) != 0) co_return;
  }
  if (err) co_return;
  // The guard still holds operation_mu_, so the start cannot overlap another operation.
  auto started = co_await self->startLocked();
  // A start refused because the outbound was closed is no failure to report. Any other is recorded
  // with a null runtime, which makes invalidateNetwork skip its comparison with runtime_.
  if (!started && !started.error().Is(ErrorKind::kClosed)) {
    log::Errorln("[ZeroTier]({}) restart after identity collision: {}", name, started.error());
    self->invalidateNetwork(nullptr, started.error());
  }
}

}  // namespace zelk::outbound
