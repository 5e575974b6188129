// The packet paths between the stack and the node, and the operations the tunnel calls: a
// use starts the node, waits for the network and retries a failed one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/wireguard/stack_dial.h"
#include "kernel/adapter/outbound/zerotier/runtime.h"
#include "kernel/api/metadata.h"
#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::outbound {
namespace {

// Caps how many packets one pass sends while it holds the shared side of operation_mu_, and so how
// long a waiting start is held up by it.
constexpr size_t kStackBatch = 64;
constexpr size_t kFrameBatch = 64;

// Either kind is the ordinary end of a stack that was closed, so runStackPackets leaves it out of
// the error log.
bool MeansClosed(const Error& e) { return e.Is(ErrorKind::kClosed) || e.Is(ErrorKind::kClosedPipe); }

}  // namespace

// One round of the inbound task: frames go in, packets and errors come out. The task reuses a
// single Batch, so the vectors keep their capacity, and it must empty all three between rounds.
struct ZeroTier::Batch {
  std::vector<InboundFrame> frames;
  std::vector<buf::Buffer> packets;
  std::vector<Error> errors;
};

// A UDP endpoint of the stack whose writes are checked against the network it was made on.
class ZeroTierPacketConn final : public netio::PacketConn {
 public:
  // The owner is held weakly, so an open endpoint does not keep the outbound alive. `made` holds
  // the link and the stack strongly, so no later object can take their addresses and pass the
  // pointer comparison in WriteTo.
  ZeroTierPacketConn(netio::PacketConnPtr inner, std::weak_ptr<ZeroTier> owner, ZeroTier::StackChoice made)
      : inner_(std::move(inner)), owner_(std::move(owner)), made_(std::move(made)) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return inner_->ReadFrom(p); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    if (!to.ip) co_return Failf("invalid ZeroTier UDP destination {}", to.String());
    auto owner = owner_.lock();
    if (!owner) co_return Fail(ErrClosed());
    // Asked again for every datagram: each one may name another destination, and the network may
    // have changed since the last write.
    auto now = co_await owner->networkStackFor(*to.ip);
    if (!now) co_return Fail(std::move(now.error()));
    // inner_ belongs to the stack it was made on. After a new node or a new stack the write fails
    // here, and the user has to open another endpoint; this one never moves over to the new stack.
    if (now->link != made_.link || now->stack != made_.stack)
      co_return Fail(Error("ZeroTier stack changed while packet connection was active"));
    co_return co_await inner_->WriteTo(p, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  netio::PacketConnPtr inner_;
  std::weak_ptr<ZeroTier> owner_;
  ZeroTier::StackChoice made_;
};

// Carries packets from the stack to the node's IP link. The outbound is held only weakly across
// the read, which may wait for long, so this task does not stop it from being destroyed. It ends
// once the context is done, the read fails, the outbound is gone, or the runtime or stack it was
// started for is no longer the current one.
netio::Task<void> ZeroTier::runStackPackets(std::weak_ptr<ZeroTier> weak, std::shared_ptr<Runtime> rt,
                                            std::shared_ptr<tun::netstack::Stack> stack, Context ctx) {
  std::vector<buf::Buffer> packets;
  std::vector<Error> errors;
  while (!ctx.Done()) {
    packets.clear();
    auto n = co_await stack->ReadPackets(packets, kStackBatch);
    if (!n) {
      // A failure under a cancelled context is the normal stop. Otherwise the stack that failed
      // goes to invalidateDevice, and the failure is logged only if that call returns true and the
      // stack was not simply closed.
      if (ctx.Done()) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      const Error err = Errorf("ZeroTier stack read failed: {}", n.error());
      if (self->invalidateDevice(stack, err) && !MeansClosed(n.error()))
        log::Errorln("[ZeroTier]({}) stack read: {}", self->option_.Name, err);
      co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    // start() takes this mutex exclusively, so a batch never overlaps a start. Close does not take
    // it, and the runtime may leave runtime_ while packets are being sent; the shared pointer `rt`
    // keeps it alive until then.
    if (!co_await self->operation_mu_.LockShared()) co_return;
    notify::AsyncRWMutex::Guard guard(&self->operation_mu_, true);
    {
      std::shared_lock lock(self->state_mu_);
      if (rt != self->runtime_ || stack != self->tun_device_) co_return;  // replaced or dropped
    }
    for (auto& p : packets) {
      // A refused packet does not hold back the rest of its batch. The errors are kept and logged
      // after the lock is released.
      if (auto r = rt->ipLink->WritePacket(std::as_const(p).Bytes()); !r) errors.push_back(std::move(r.error()));
    }
    guard.Release();
    for (const auto& e : errors) log::Debugln("[ZeroTier]({}) send IP packet: {}", self->option_.Name, e);
    errors.clear();
  }
}

// Carries frames from the node's queue through the IP link into the stack. Cancelling the
// runtime's context closes the queue, which makes Take return false and ends the loop.
netio::Task<void> ZeroTier::runInboundFrames(std::weak_ptr<ZeroTier> weak, std::shared_ptr<FrameQueue> frames,
                                             Context ctx) {
  Batch batch;
  std::vector<std::span<std::byte>> spans;
  while (co_await frames->Take(batch.frames, kFrameBatch)) {
    auto self = weak.lock();
    if (!self || ctx.Done()) co_return;
    // The operation lock is held only inside this call, so the logging and the stack write below
    // run without it.
    auto stack = co_await self->processInboundFrames(batch);
    for (const auto& e : batch.errors) log::Debugln("[ZeroTier]({}) process inbound frame: {}", self->option_.Name, e);
    if (stack && !batch.packets.empty()) {
      spans.clear();
      // The spans point into batch.packets, which therefore must not be cleared or grown before
      // WriteBatch has returned.
      for (auto& p : batch.packets) spans.push_back(p.Bytes());
      stack->WriteBatch(spans);  // the stack takes every packet at once and never fails
    }
    // Take counts what is already in the vector against its limit. With 64 old frames left in it,
    // the next call would add nothing and hand the same frames out again.
    batch.frames.clear();
    batch.packets.clear();
    batch.errors.clear();
  }
}

// Turns a batch's frames into packets and returns the stack to write them to. Null means that the
// lock wait was cancelled, or that there is no node or no stack yet; without a stack the frames
// still reach the IP link, but their packets are dropped by the caller.
netio::Task<std::shared_ptr<tun::netstack::Stack>> ZeroTier::processInboundFrames(Batch& batch) {
  if (!co_await operation_mu_.LockShared()) co_return nullptr;
  notify::AsyncRWMutex::Guard guard(&operation_mu_, true);
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<tun::netstack::Stack> stack;
  {
    std::shared_lock lock(state_mu_);
    rt = runtime_;
    stack = tun_device_;
  }
  if (!rt) co_return nullptr;
  for (auto& f : batch.frames) {
    // Each frame names the runtime that received it, so one queued by a replaced node is never fed
    // to the link of its successor.
    if (f.runtime != rt) continue;
    auto r = rt->ipLink->HandleFrame(std::move(f.frame));
    if (!r) {
      // A frame may succeed without giving a packet. Of 64 frames where 2 fail and 10 give
      // nothing, 52 packets and 2 errors come out.
      batch.errors.push_back(std::move(r.error()));
    } else if (*r && !(*r)->IsEmpty()) {
      batch.packets.push_back(std::move(**r));
    }
  }
  co_return stack;
}

// Picks the current link and stack for a destination and checks the address against the network.
// state_mu_ is released during the check, so the choice is compared with the state once more
// before it is returned.
netio::Task<Result<ZeroTier::StackChoice>> ZeroTier::networkStackFor(netio::IPAddr ip) {
  if (!co_await operation_mu_.LockShared()) co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
  notify::AsyncRWMutex::Guard guard(&operation_mu_, true);
  std::shared_ptr<Runtime> rt;
  StackChoice choice;
  {
    std::shared_lock lock(state_mu_);
    rt = runtime_;
    if (!rt) co_return Fail(Error("ZeroTier core is not ready"));
    // The network's error comes before the missing stack, so that the caller learns the cause when
    // both hold.
    if (network_err_) co_return Fail(*network_err_);
    if (!tun_device_) co_return Fail(Error("ZeroTier stack is not ready"));
    choice = {rt->ipLink, tun_device_};
  }
  if (auto v = choice.link->ValidateDestination(api::Unmap(ip)); !v) co_return Fail(std::move(v.error()));
  std::shared_lock lock(state_mu_);
  // Close and the end of the loop change this state without operation_mu_, so the shared hold
  // above does not make the second look needless.
  if (rt != runtime_ || choice.stack != tun_device_ || network_err_)
    co_return Fail(Error("ZeroTier stack changed while validating destination"));
  co_return choice;
}

// Starts the node if none runs, gives a failed network another try, then waits until there is a
// stack or an error. The wait ends early with the caller's context or with the outbound's.
netio::Task<Result<void>> ZeroTier::ensureStarted(Context ctx) {
  if (auto r = co_await start(); !r) co_return r;
  co_await retryNetwork();
  for (;;) {
    std::shared_ptr<notify::Signal> changed;
    {
      std::shared_lock lock(state_mu_);
      // A recorded error wins even when a stack is still there.
      if (tun_device_ || network_err_) co_return network_err_ ? Result<void>(Fail(*network_err_)) : Result<void>{};
      // Taken under the same lock as the test above, so no state change can fall between the test
      // and the choice of the signal to wait on.
      changed = state_ch_;
    }
    // Joins two contexts into one signal. The callbacks own it by shared pointer, so one that
    // fires late still finds it.
    auto ended = notify::Signal::Make();
    auto a = ctx.AfterFunc([ended] { ended->Close(); });
    auto b = ctx_.AfterFunc([ended] { ended->Close(); });
    co_await notify::WaitAny({changed, ended});
    // Both callbacks are taken back each round, otherwise they would pile up on the long-lived
    // ctx_ with every state change.
    a();
    b();
    // The outbound's end is tested first, so a use that was also cancelled reports the closed
    // outbound.
    if (ctx_.Done()) co_return Fail(ErrClosed());
    if (auto e = ctx.Err()) co_return Fail(*e);
  }
}

// Gives the network another try: first the latest configuration, if its local apply failed in a
// way worth repeating, then a request through the node. It also runs when the network has simply
// not come up yet. One retry runs at a time; other callers return at once and wait in
// ensureStarted for its outcome.
netio::Task<void> ZeroTier::retryNetwork() {
  bool reapply = false, hadLatest = false, keep = false;
  zerotier::NetworkConfig latest;
  std::shared_ptr<Runtime> rt;
  uint64_t generation = 0;
  {
    std::unique_lock lock(state_mu_);
    if (ctx_.Done() || (tun_device_ && !network_err_) || network_retrying_) co_return;
    network_retrying_ = true;
    // Without this, ensureStarted would find the old failure right after this call and return it.
    network_err_.reset();  // waiters keep waiting for a new state
    reapply = retry_latest_config_ && have_latest_config_;
    latest = latest_config_;
    hadLatest = have_latest_config_;
    rt = runtime_;
    generation = config_generation_;
  }
  // Clears the flag on every way out, also when the coroutine is destroyed while it waits. The
  // destructor takes state_mu_, so no return may happen below while that mutex is held by an outer
  // scope.
  struct Done {
    ZeroTier* self;
    ~Done() {
      std::unique_lock lock(self->state_mu_);
      self->network_retrying_ = false;
    }
  } done{this};
  if (reapply) {
    auto r = co_await applyNetworkConfig(generation, latest);
    // A successful local apply needs nothing from the network. A stale one is not recorded as a
    // failure, as something newer has taken its place.
    if (r) co_return;
    if (!IsStale(r.error())) recordConfigFailure(rt, generation, r.error(), latest);
  }
  if (!rt) co_return;
  const bool known = rt->node->Network(network_id_).has_value();
  const std::string_view step = known ? "refresh network configuration" : "rejoin network";
  auto r = known ? rt->node->Refresh(network_id_) : rt->node->Join(network_id_);
  if (r) co_return;
  Error err = Errorf("{}: {}", step, r.error());
  bool recorded = false;
  {
    std::unique_lock lock(state_mu_);
    // The apply above may have waited, so the failure is recorded only if the state still matches
    // the snapshot taken at the start. The retry flag is read anew for the same reason.
    if (!ctx_.Done() && configSnapshotCurrentLocked(rt, generation, hadLatest, latest)) {
      keep = retry_latest_config_;
      setNetworkFailureLocked(err, keep);
      recorded = true;
    }
  }
  if (!recorded) co_return;
  if (reapply) {
    log::Debugln("[ZeroTier]({}) {} after local apply failure: {}", option_.Name, step, r.error());
  } else {
    log::Debugln("[ZeroTier]({}) {}: {}", option_.Name, step, r.error());
  }
}

// The order matters: the node must be up before the network's resolver is fetched, and the address
// must be known before it can be checked. `choice` keeps the stack alive until the dial has ended.
netio::Task<Result<api::ConnPtr>> ZeroTier::DialContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ensureStarted(ctx); !r) co_return Fail(std::move(r.error()));
  auto ip = co_await wireguard::StackDestination(ctx, *metadata, prefer_, NetworkResolver());
  if (!ip) co_return Fail(std::move(ip.error()));
  auto choice = co_await networkStackFor(*ip);
  if (!choice) co_return Fail(std::move(choice.error()));
  auto c = co_await wireguard::DialStackAddr(std::move(ctx), *choice->stack, *ip, metadata->DstPort);
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<void>> ZeroTier::ResolveUDP(Context ctx, api::MetadataPtr metadata) {
  co_return co_await wireguard::ResolveStackUDP(std::move(ctx), *metadata, prefer_, NetworkResolver());
}

netio::Task<Result<api::PacketConnPtr>> ZeroTier::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = co_await ensureStarted(ctx); !r) co_return Fail(std::move(r.error()));
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  // Resolving may succeed without leaving an address in the metadata, and the next line
  // dereferences it.
  if (!metadata->DstIP) co_return Failf("invalid ZeroTier UDP destination {}", metadata->RemoteAddress());
  auto choice = co_await networkStackFor(*metadata->DstIP);
  if (!choice) co_return Fail(std::move(choice.error()));
  auto pc = choice->stack->ListenUDP(0);
  if (!pc) co_return Fail(std::move(pc.error()));
  // Success may still carry a null pointer, which the wrapper would dereference on its first use.
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto wrapped = std::make_shared<ZeroTierPacketConn>(
      std::move(*pc), std::static_pointer_cast<ZeroTier>(shared_from_this()), std::move(*choice));
  co_return NewPacketConn(std::move(wrapped), *this);
}

}  // namespace zelk::outbound
