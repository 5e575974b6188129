/*
 * Checks the options, starts the ZeroTier node and takes it down again. A start holds
 * operation_mu_ exclusively and publishes its Runtime in runtime_ under state_mu_; the node's
 * callbacks then feed queues that separate tasks empty. Whoever takes the runtime out of runtime_
 * has to see to its closing, be it a failed start, Close or the end of the event loop. Where a
 * runtime's endMu and state_mu_ are both needed, endMu comes first. Nodes on their way in or out
 * leave a signal in closing_, and Close waits for those before it closes stopped_.
 */
#include "kernel/adapter/outbound/zerotier/zerotier.h"

#include <openssl/sha.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/adapter/outbound/zerotier/runtime.h"
#include "kernel/adapter/outbound/zerotier/state_fs.h"
#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/post_blocking.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/ca/certificate.h"
#include "kernel/component/iface/iface.h"

namespace zelk::outbound {
namespace {

namespace asio = boost::asio;

// Both ends are allowed, and 0 passes as "not set": 1279 is refused, while 0, 1280 and 10000 are
// accepted.
constexpr int kMinMTU = 1280, kMaxMTU = 10000;
constexpr int kMinPhysicalMTU = 510, kMaxPhysicalMTU = 10324;
constexpr uint32_t kMaxTraceLevel = 30;

// "zerotier/<network>-<first 6 bytes of SHA-256(name) in hex>".
std::string DefaultStateDir(const ZeroTierOption& o) {
  // The name enters the path only as a hash, so a slash in it cannot change the directory, and
  // outbounds with different names on one network do not share their state.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(o.Name.data()), o.Name.size(), digest);
  return fmt::format("zerotier/{}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", o.Network, digest[0], digest[1], digest[2],
                     digest[3], digest[4], digest[5]);
}

// The kernel's interface table as the transport takes it.
netio::Task<Result<std::vector<zerotier::TransportInterface>>> TransportInterfaces() {
  auto table = co_await iface::Interfaces();
  if (!table) co_return Fail(std::move(table.error()));
  std::vector<zerotier::TransportInterface> out;
  for (const auto& [name, i] : *table) {
    zerotier::TransportInterface t{i->Name, i->Flags, {}};
    for (const auto& p : i->Addresses) t.prefixes.push_back({p.Addr, p.Bits});
    out.push_back(std::move(t));
  }
  co_return out;
}

// Waits on the list until `ready`, asked under the mutex, has an answer; false when the task
// is cancelled first.
template <class F>
netio::Task<bool> WaitListed(std::mutex& mu, notify::WaitList& waiters, F ready) {
  // A wake-up is only a hint. WakeAll rouses every waiter, and another one may have emptied the
  // queue first, so `ready` is asked again after each wait, with a new waker.
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu);
      // The question and the Add share one hold of the mutex. The waking side changes its state
      // under the same mutex, so a change comes either before the question or after the waker is
      // listed, and none is missed.
      if (auto answer = ready()) co_return *answer;
      waiters.Add(w, 0);
    }
    const int index = co_await w->Wait();
    {
      std::lock_guard lock(mu);
      // Done after a cancelled wait too, so that the list keeps no waker nobody waits on.
      waiters.Remove(w.get());
    }
    if (index == notify::kCanceled) co_return false;
  }
}

}  // namespace

// ctx_ hangs on no caller's context: it ends only with Close, and each node's context is derived
// from it. A use that is cancelled therefore does not stop the node.
ZeroTier::ZeroTier(BaseOption base, ZeroTierOption option)
    : Base(std::move(base)),
      option_(std::move(option)),
      stopped_(notify::Signal::Make()),
      state_ch_(notify::Signal::Make()) {
  dialer_ = option_.NewDialer(DialOptions());
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// No shared owner is left here, so Close must not call shared_from_this; the part of it that runs
// later holds only stopped_ and the runtime.
ZeroTier::~ZeroTier() { (void)Close(); }

// Parses and checks every option before the object exists, so that a bad one fails here and not on
// the first use. Normalised values are written back into `o`, because the object keeps a copy of
// it and reads its settings from there.
Result<std::shared_ptr<ZeroTier>> NewZeroTier(ZeroTierOption o) {
  auto network = zerotier::ParseNetworkID(o.Network);
  if (!network) return Fail(network.error());
  std::optional<zerotier::Identity> identity;
  if (!o.IdentitySecret.empty()) {
    auto id = zerotier::ParseIdentity(o.IdentitySecret);
    if (!id) return Failf("parse ZeroTier identity-secret: {}", id.error());
    if (!id->HasPrivate())
      return Failf("ZeroTier identity-secret must contain private keys: {}", zerotier::ErrNoPrivateKey());
    if (auto v = zerotier::ValidateIdentity(*id); !v) return Failf("validate ZeroTier identity-secret: {}", v.error());
    identity = std::move(*id);
  }
  if (o.MTU != 0 && (o.MTU < kMinMTU || o.MTU > kMaxMTU))
    return Failf("ZeroTier MTU must be between {} and {}", kMinMTU, kMaxMTU);
  if (o.PhysicalMTU != 0 && (o.PhysicalMTU < kMinPhysicalMTU || o.PhysicalMTU > kMaxPhysicalMTU))
    return Failf("ZeroTier physical MTU must be between {} and {}", kMinPhysicalMTU, kMaxPhysicalMTU);
  std::optional<zerotier::Planet> planet;
  if (!o.Planet.empty()) {
    // The check below must see the resolved path, which is also the one that is read.
    o.Planet = api::Path().Resolve(o.Planet);
    if (!api::Path().IsSafePath(o.Planet)) return Fail(api::Path().ErrNotSafePath(o.Planet));
    auto bytes = ca::ReadFile(o.Planet);
    if (!bytes) return Failf("read ZeroTier planet: {}", bytes.error());
    if (bytes->empty()) return Failf("parse ZeroTier planet: {}", Error("empty planet file"));
    planet = zerotier::Planet{{reinterpret_cast<const std::byte*>(bytes->data()),
                               reinterpret_cast<const std::byte*>(bytes->data()) + bytes->size()}};
  }
  std::vector<ZeroTier::Orbit> orbits;
  std::set<uint64_t> worlds;
  for (const auto& orbit : o.Orbit) {
    auto world = zerotier::ParseWorldID(orbit.World);
    if (!world) return Fail(world.error());
    auto seed = zerotier::ParseNodeAddress(orbit.Seed);
    if (!seed) return Fail(seed.error());
    // Worlds are compared as parsed numbers, not as the text in the options.
    if (!worlds.insert(*world).second) return Failf("duplicate ZeroTier orbit world {:016x}", *world);
    orbits.push_back({*world, *seed});
  }
  auto mode = zerotier::ParseTCPFallbackMode(o.TCPFallbackMode);
  if (!mode) return Fail(mode.error());
  // The name goes back into the options because wireTransportConfig parses it again for each
  // start.
  o.TCPFallbackMode = zerotier::TCPFallbackModeName(*mode);
  o.IPStack.normalize();
  if (auto v = o.IPStack.validate(); !v) return Fail(v.error());
  if (o.TCPFallbackRelay.empty()) o.TCPFallbackRelay = zerotier::kDefaultTCPFallbackRelay;
  zerotier::NodeAddress traceTarget = 0;
  if (!o.RemoteTraceTarget.empty()) {
    auto t = zerotier::ParseNodeAddress(o.RemoteTraceTarget);
    if (!t) return Fail(Error("ZeroTier remote trace target must be a 10-digit node ID"));
    traceTarget = *t;
  }
  if (o.RemoteTraceLevel > kMaxTraceLevel)
    return Failf("ZeroTier remote trace level must be between {} and {}", 0, kMaxTraceLevel);
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    // Only the check matters here; the parsed servers are not kept.
    if (auto parsed = tunneldns::ParseNameServers(o.Dns); !parsed) return Fail(parsed.error());
  }
  o.StateDir = api::Path().Resolve(o.StateDir.empty() ? DefaultStateDir(o) : o.StateDir);
  if (!api::Path().IsSafePath(o.StateDir)) return Fail(api::Path().ErrNotSafePath(o.StateDir));
  auto base = BaseOptionOf(o, o.Name, o.Network, api::AdapterType::ZeroTier, o.UDP);
  base.XUDP = base.TFO = base.MPTCP = false;
  auto z = std::make_shared<ZeroTier>(std::move(base), o);
  z->network_id_ = *network;
  z->configured_identity_ = std::move(identity);
  z->planet_ = std::move(planet);
  z->orbits_ = std::move(orbits);
  z->remote_trace_target_ = traceTarget;
  z->state_store_ = std::make_shared<zerotier::FileStore>(std::make_shared<ZeroTierStateFS>(o.StateDir, o.Name));
  // A trial build: the configuration is made and validated but no transport is created, so wrong
  // transport options show up at once. On failure the context is cancelled before the object is
  // dropped.
  auto transport = z->wireTransportConfig();
  if (!transport) {
    z->cancel_();
    return Fail(transport.error());
  }
  if (auto v = zerotier::ValidateTransportConfig(*transport); !v) {
    z->cancel_();
    return Fail(v.error());
  }
  return z;
}

Result<zerotier::TransportConfig> ZeroTier::wireTransportConfig() const {
  auto mode = zerotier::ParseTCPFallbackMode(option_.TCPFallbackMode);
  if (!mode) return Fail(mode.error());
  zerotier::TransportConfig c;
  c.dialer = dialer_;
  c.interfaces = &TransportInterfaces;
  c.interfaceName = option_.Interface;
  // Through a dialer proxy the transport has no sockets of its own: one flow per endpoint.
  c.sharedUDP = option_.DialerProxy.empty();
  c.requiredSharedUDP = false;
  c.primaryPort = option_.PrimaryPort;
  c.secondaryPort = option_.SecondaryPort;
  c.tcpFallbackMode = *mode;
  c.tcpFallbackRelay = option_.TCPFallbackRelay;
  // Captures a copy of the name, not the outbound, since the transport may log after the outbound
  // is gone.
  c.log = [name = option_.Name](zerotier::TransportLogLevel level, const std::string& message) {
    if (level == zerotier::TransportLogLevel::Info) {
      log::Infoln("[ZeroTier]({}) {}", name, message);
    } else {
      log::Debugln("[ZeroTier]({}) {}", name, message);
    }
  };
  return c;
}

netio::Task<Result<void>> ZeroTier::start() {
  // Uses that arrive together queue up here. The first one starts the node, and the others then
  // find runtime_ set and succeed without doing anything.
  if (!co_await operation_mu_.Lock()) co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
  notify::AsyncRWMutex::Guard guard(&operation_mu_, false);
  co_return co_await startLocked();
}

// Brings up one node; the caller holds operation_mu_ exclusively. The runtime is built completely
// before it is published in runtime_, and the transport, the orbits and the join follow. Up to
// that point each failure releases by hand what exists so far; after it, `undo` does so.
netio::Task<Result<void>> ZeroTier::startLocked() {
  if (closed_.load() || ctx_.Done()) co_return Fail(ErrClosed());
  if (identity_collision_retry_at_) {
    const auto left = *identity_collision_retry_at_ - Clock::now();
    if (left > Duration::zero()) {
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      // Rounds to the nearest second but never shows 0: 2400 ms gives 2, 2600 ms gives 3, and 300
      // ms gives 1.
      const int64_t seconds = std::max<int64_t>(1, (ms + 500) / 1000);
      co_return Failf("configured ZeroTier identity {} can retry in {}s: {}",
                      zerotier::AddressText(configured_identity_->address), seconds, zerotier::ErrIdentityCollision());
    }
    identity_collision_retry_at_.reset();
  }
  {
    std::shared_lock lock(state_mu_);
    if (runtime_) co_return Result<void>{};
  }
  auto library = zerotier::CurrentLibrary();
  // The transport comes before the state directory, so that a start without a node library
  // leaves nothing on disk.
  auto transportConfig = wireTransportConfig();
  if (!transportConfig) co_return Fail(std::move(transportConfig.error()));
  auto wire = library->NewTransport(std::move(*transportConfig));
  if (!wire) co_return Fail(std::move(wire.error()));
  if (auto made = MakeDirectories(option_.StateDir, 0700); !made) {
    (*wire)->Close();
    co_return Fail(std::move(made.error()));
  }

  auto rt = std::make_shared<Runtime>();
  // The node stays on the loop of whichever use happened to start it, even after that use has
  // ended.
  rt->ex = KeepableExecutorOf(co_await asio::this_coro::executor);
  rt->wire = *wire;
  rt->name = option_.Name;
  // From here until runtime_ holds it, a Close must wait for this node before Stopped().
  std::shared_ptr<notify::Signal> closing;
  {
    std::unique_lock lock(state_mu_);
    // Close cancels ctx_ before it copies closing_. A start that still sees a live context here
    // has its mark in place before that copy, so Close waits for it.
    if (ctx_.Done()) {
      lock.unlock();
      rt->wire->Close();
      co_return Fail(ErrClosed());
    }
    closing = markClosingLocked();
  }
  // Ends the mark on every return. By then the node is either in runtime_, where Close finds it,
  // or closed.
  struct EndClosing {
    ZeroTier* self;
    std::shared_ptr<notify::Signal> done;
    ~EndClosing() { self->endClosing(done); }
  } endClosing{this, closing};
  // The runtime owns the node, and the node's settings hold these callbacks. Strong pointers in
  // them would form a ring that is never freed.
  std::weak_ptr<ZeroTier> weakSelf = std::static_pointer_cast<ZeroTier>(shared_from_this());
  std::weak_ptr<Runtime> weakRt = rt;
  zerotier::NodeSettings s;
  s.identity = configured_identity_;
  s.store = state_store_;
  s.wire = rt->wire;
  s.planet = planet_;
  s.callbacks.event = [weakSelf, weakRt](zerotier::Event e) {
    auto self = weakSelf.lock();
    if (!self) return;
    // Unlike the two callbacks below, this one goes ahead without a runtime, so handleNodeEvent
    // has to accept a null pointer.
    self->handleNodeEvent(weakRt.lock(), e);
  };
  s.callbacks.config = [weakSelf, weakRt](zerotier::NetworkConfig c) {
    auto self = weakSelf.lock();
    auto r = weakRt.lock();
    if (self && r) self->enqueueNetworkConfig(r, std::move(c));
  };
  s.callbacks.frame = [weakSelf, weakRt](zerotier::Frame f) {
    auto self = weakSelf.lock();
    auto r = weakRt.lock();
    if (self && r) self->onFrame(r, std::move(f));
  };
  s.directPaths = [wire = rt->wire] { return wire->DirectPaths(); };
  s.physicalMTU = option_.PhysicalMTU;
  s.lowBandwidth = option_.LowBandwidth;
  s.encryptedHello = option_.EncryptedHello;
  s.remoteTraceTarget = remote_trace_target_;
  s.remoteTraceLevel = option_.RemoteTraceLevel;
  auto node = library->NewNode(std::move(s));
  if (!node) {
    rt->wire->Close();
    co_return Fail(std::move(node.error()));
  }
  rt->node = *node;
  rt->nodeAddress = rt->node->Address();
  if (network_id_ == 0) {  // NewZeroTier refused it already
    rt->wire->Close();
    rt->node->Close();
    co_return Fail(Error("invalid ZeroTier network ID"));
  }
  rt->ipLink = std::make_shared<zerotier::IPLink>(network_id_, rt->node);
  // A child of ctx_: closing the outbound cancels the node, while stopping a node leaves the
  // outbound free to start another.
  auto [rctx, rcancel] = WithCancel(ctx_);
  rt->ctx = std::move(rctx);
  rt->cancel = std::move(rcancel);
  rt->frames = std::make_shared<FrameQueue>();
  rt->configWake = std::make_shared<Wakeup>();
  (void)rt->ctx.AfterFunc([frames = rt->frames, wake = rt->configWake] {
    // Closing the queues makes Take and Wait return false, which is how the two tasks that read
    // them come to an end.
    frames->Close();
    wake->Close();
  });
  {
    std::unique_lock lock(state_mu_);
    // A Close since the check above found no runtime: this node is ours to stop.
    if (ctx_.Done()) {
      lock.unlock();
      co_await rt->close(nullptr);
      co_return Fail(ErrClosed());
    }
    // Published under the same lock as the test above. A Close that comes later finds the node in
    // runtime_ and takes it from there.
    runtime_ = rt;
    resetNetworkStateLocked(std::nullopt);
  }
  // Set only after the runtime is published, as endWithLoop does nothing for a runtime that is not
  // the current one.
  rt->loopEnd = LoopEndAction(rt->ex, [weakSelf, weakRt] {
    auto self = weakSelf.lock();
    if (auto r = weakRt.lock(); self && r) self->endWithLoop(r);
  });
  // Whoever takes the runtime out of runtime_ closes it: this start, or Close's own task.
  auto undo = [&](Error e) -> netio::Task<Result<void>> {
    // This coroutine reaches `rt` and the lock through the lambda's references, so it must be
    // awaited on the spot, as each call below does.
    bool ours = false;
    {
      std::unique_lock lock(state_mu_);
      if (runtime_ == rt) {
        runtime_.reset();
        ours = true;
      }
    }
    // If it was not ours, someone else is already closing the node, and this start only reports
    // its error.
    if (ours) co_await rt->close(nullptr);
    co_return Fail(std::move(e));
  };
  if (auto r = rt->wire->Start(rt->ctx, rt->node); !r) co_return co_await undo(std::move(r.error()));
  for (const auto& o : orbits_) {
    if (auto r = rt->node->Orbit(o.world, o.seed); !r)
      co_return co_await undo(Errorf("orbit ZeroTier world {:016x}: {}", o.world, r.error()));
  }
  if (auto r = rt->node->Join(network_id_); !r) co_return co_await undo(std::move(r.error()));
  // Tasks are spawned only after the join has succeeded, so `undo` never has any to wait for. What
  // the node delivers before they run is not lost: frames stay queued, and the wake-up stays
  // pending.
  asio::co_spawn(NewStrandOf(rt->ex), runNetworkConfig(weakSelf, rt->configWake, rt->ctx), asio::detached);
  asio::co_spawn(NewStrandOf(rt->ex), runInboundFrames(weakSelf, rt->frames, rt->ctx), asio::detached);
  rt->startBackgroundTasks();
  co_return Result<void>{};
}

// The caller holds state_mu_. Each signal stands for one node that Close has to wait for, and must
// be given to endClosing later.
std::shared_ptr<notify::Signal> ZeroTier::markClosingLocked() {
  auto done = notify::Signal::Make();
  closing_.push_back(done);
  return done;
}

void ZeroTier::endClosing(const std::shared_ptr<notify::Signal>& done) {
  {
    std::unique_lock lock(state_mu_);
    // A Close that copied the list earlier still holds the signal and is woken below; a later one
    // no longer needs to wait for it.
    std::erase(closing_, done);
  }
  done->Close();
}

// Called by the node, so it must not wait: a frame that finds the queue full is dropped and
// counted. The queue entry carries the runtime, which lets the inbound task recognise frames of an
// old node.
void ZeroTier::onFrame(const std::shared_ptr<Runtime>& rt, zerotier::Frame frame) {
  if (rt->ctx.Done()) return;  // its queue is closed
  InboundFrame f{rt, std::move(frame)};
  if (rt->frames->TryPush(f)) return;
  std::optional<log::IntervalCount::Report> report;
  {
    std::lock_guard lock(rt->dropMu);
    report = rt->dropped.Note(Clock::now());
  }
  if (report)
    log::Warnln("[ZeroTier]({}) dropped {} inbound frames because the bridge queue is full", option_.Name,
                report->count);
}

// On the thread that destroys the loop, which runs nothing of it any more: the node's waits
// are woken here, so that the tasks parked in them end with the loop, and the node closes
// once its transport has stopped calling into it, on a thread of its own (this one must not
// wait). A use from now on starts another node on its own loop; Stopped() waits for this one.
void ZeroTier::endWithLoop(const std::shared_ptr<Runtime>& rt) {
  std::lock_guard end(rt->endMu);
  std::shared_ptr<tun::netstack::Stack> stack;
  std::shared_ptr<notify::Signal> closing;
  {
    std::unique_lock lock(state_mu_);
    if (runtime_ != rt) return;  // a Close or the collision recovery has taken it, and woke it
    // Taking the runtime out and adding the mark happen under one lock, so a Close sees either the
    // node itself or the signal to wait for, never neither.
    stack = detachRuntimeLocked().second;
    resetNetworkStateLocked(std::nullopt);
    notifyStateLocked();
    closing = markClosingLocked();
  }
  rt->wake(stack);
  Runtime::closeAway(rt, {},
                     [weak = std::weak_ptr<ZeroTier>(std::static_pointer_cast<ZeroTier>(shared_from_this())), closing,
                      name = option_.Name] {
                       if (auto self = weak.lock()) {
                         self->endClosing(closing);
                       } else {
                         // The outbound is gone, but its Close may have copied this signal and be
                         // waiting on it.
                         closing->Close();
                       }
                       log::Debugln("[ZeroTier]({}) node stopped with the event loop that ran it", name);
                     });
}

api::ProxyInfo ZeroTier::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> ZeroTier::Close() {
  // The running node's end lock first: what Close wakes goes to that node's loop, and a loop
  // that is ending waits in endWithLoop until Close has done so (or takes the node itself).
  std::shared_ptr<Runtime> running;
  // Declared after `running` so that it is released first: the mutex lives inside that runtime.
  std::unique_lock<std::mutex> end;
  // endMu cannot be awaited under state_mu_, because endWithLoop takes the two in the opposite
  // order. So the runtime is read, its endMu locked, and the runtime compared again. If node A
  // ended during the wait and B has started, A's lock is dropped and the loop tries B.
  for (;;) {
    {
      std::shared_lock lock(state_mu_);
      running = runtime_;
    }
    if (!running) break;
    end = std::unique_lock(running->endMu);
    std::shared_lock lock(state_mu_);
    if (runtime_ == running) break;
    end = {};
  }
  cancel_();
  if (running) running->wire->Close();  // unblocks the node at once
  // Cancelling and closing the transport may be repeated; everything below runs for the first call
  // only.
  if (closed_.exchange(true)) return {};
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<tun::netstack::Stack> stack;
  std::vector<std::shared_ptr<notify::Signal>> closing;
  {
    std::unique_lock lock(state_mu_);
    // This may yield nothing although `running` was set: a failing start takes its runtime out
    // without endMu. Its mark is then among the signals copied below.
    std::tie(rt, stack) = detachRuntimeLocked();
    resetNetworkStateLocked(ErrClosed());
    closing = closing_;
  }
  if (rt) {
    rt->wake(stack);
  } else if (stack) {
    stack->Close();
  }
  // Released before the long waits, so that an ending loop held up in endWithLoop can go on.
  end = {};
  // The rest waits: for the node's transport and tasks, and for a node being started or
  // stopped elsewhere. Not on the node's loop, which may end before it would run there.
  if (rt || !closing.empty()) {
    // Holds stopped_ itself, since the outbound may be destroyed long before the node has stopped.
    Runtime::closeAway(rt, std::move(closing), [stopped = stopped_] { stopped->Close(); });
  } else {
    stopped_->Close();
  }
  return {};
}

std::shared_ptr<tun::netstack::Stack> ZeroTier::CurrentStack() const {
  std::shared_lock lock(state_mu_);
  return tun_device_;
}
std::optional<Error> ZeroTier::NetworkError() const {
  std::shared_lock lock(state_mu_);
  return network_err_;
}
resolver::ResolverPtr ZeroTier::NetworkResolver() const {
  std::shared_lock lock(state_mu_);
  return resolver_;
}

ZeroTier::Runtime::Counted::~Counted() {
  // A moved-from object has no workers and must not count down a second time.
  if (!w_) return;
  std::lock_guard lock(w_->mu);
  if (--w_->running == 0) w_->idle->Close();
}

netio::Task<void> ZeroTier::Runtime::runCounted(Counted, std::shared_ptr<void>, netio::Task<void> work) {
  // The unnamed parameters are there for their lifetime alone: they stay in this frame until the
  // work has ended or is destroyed.
  co_await std::move(work);
}

void ZeroTier::Runtime::startBackgroundTasks() {
  {
    std::lock_guard lock(workers_->mu);
    // Set to 2 before either task is spawned. Counting up one by one could reach zero after a
    // quick first task and signal idle while the second is still to come.
    workers_->running = 2;
    workers_->idle = notify::Signal::Make();
  }
  // The node travels along as the owner, so the frame of Run never outlives the object it works
  // on.
  asio::co_spawn(NewStrandOf(ex), runCounted(Counted(workers_), node, node->Run(ctx)), asio::detached);
  asio::co_spawn(NewStrandOf(ex), runCounted(Counted(workers_), ipLink, ipLink->Run(ctx)), asio::detached);
}

// Only wakes and never waits, so it can run on a thread that is ending its loop. Cancelling also
// closes the two queues through the callback set in startLocked.
void ZeroTier::Runtime::wake(const std::shared_ptr<tun::netstack::Stack>& stack) {
  cancel();
  wire->Close();
  if (stack) stack->Close();
}

void ZeroTier::Runtime::closeAway(std::shared_ptr<Runtime> rt, std::vector<std::shared_ptr<notify::Signal>> closing,
                                  std::function<void()> then) {
  PostBlocking([rt = std::move(rt), closing = std::move(closing), then = std::move(then)] {
    // The coroutine refers to the captures of this posted function, which stay in place because
    // io.run() blocks inside it. `then` runs after that, when the node is closed and the given
    // signals have fired.
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> netio::Task<void> {
          if (rt) co_await rt->close(nullptr);
          for (const auto& c : closing) co_await c->Wait();
        },
        asio::detached);
    io.run();
    then();
  });
}

// The order is the point: the transport must have stopped calling into the node, and both tasks
// must have ended, before the node is closed. It may follow wake(), in which case the first two
// steps are repeated.
netio::Task<void> ZeroTier::Runtime::close(std::shared_ptr<tun::netstack::Stack> stack) {
  cancel();
  wire->Close();
  co_await wire->Wait();
  std::shared_ptr<notify::Signal> idle;
  {
    std::lock_guard lock(workers_->mu);
    idle = workers_->idle;
  }
  // Null when the tasks were never started, as after a failed start; there is nothing to wait for
  // then.
  if (idle) co_await idle->Wait();
  node->Close();
  // The node delivers no frame any more: the drops since the last line get one of their own.
  log::IntervalCount::Report left;
  {
    std::lock_guard lock(dropMu);
    left = dropped.Take(Clock::now());
  }
  if (left.count > 0)
    log::Warnln("[ZeroTier]({}) dropped {} more inbound frames in the last {} s before the node stopped", name,
                left.count, left.SpanSeconds());
  if (stack) stack->Close();
}

// The frame is moved out only on success; after a false return the caller still has it.
bool ZeroTier::FrameQueue::TryPush(InboundFrame& f) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= kCapacity) return false;
  items_.push_back(std::move(f));
  waiters_.WakeAll();
  return true;
}

netio::Task<bool> ZeroTier::FrameQueue::Take(std::vector<InboundFrame>& out, size_t max) {
  co_return co_await WaitListed(mu_, waiters_, [&]() -> std::optional<bool> {
    // Asked before the items, so a closed queue ends the task even if a frame was still waiting.
    if (closed_) return false;
    if (items_.empty()) return std::nullopt;
    // With 100 frames queued and a limit of 64, an empty `out` gets 64, and the other 36 make the
    // next call return at once.
    while (!items_.empty() && out.size() < max) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return true;
  });
}

void ZeroTier::FrameQueue::Close() {
  // Declared before the lock, so the frames are destroyed after the mutex is released. They hold
  // the runtime, which in turn holds this queue; emptying it breaks that ring, and the last of
  // them may free the runtime.
  std::deque<InboundFrame> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(items_);
  waiters_.WakeAll();
}

void ZeroTier::Wakeup::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  waiters_.WakeAll();
}

netio::Task<bool> ZeroTier::Wakeup::Wait() {
  co_return co_await WaitListed(mu_, waiters_, [&]() -> std::optional<bool> {
    if (closed_) return false;
    // Reads and clears the flag under the mutex, so of several waiters roused together only one
    // gets the wake-up.
    if (std::exchange(pending_, false)) return true;
    return std::nullopt;
  });
}

void ZeroTier::Wakeup::Close() {
  std::lock_guard lock(mu_);
  // Wins over a pending wake-up: Wait tests closed_ first and returns false, leaving the last
  // Notify unserved.
  closed_ = true;
  waiters_.WakeAll();
}

}  // namespace zelk::outbound
