/*
 * Carries a byte stream over datagrams. Write hands bytes to the engine, whose output callback
 * adds parity packets, seals and pushes them to the outbox; received packets are opened, pass FEC
 * decoding and enter the engine, where Read collects them. A session that owns its socket reads it
 * in ReadLoop, while UpdateLoop flushes the engine at its interval. The engine, the closed flag
 * and the waiter lists are guarded by mu_, which is not held across a suspension; methods ending
 * in Locked expect it held. End is the common way out for errors and Close.
 */
#include "kernel/transport/kcp/session_impl.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/timer.h"

namespace zelk::kcp {
namespace {

// Largest datagram read; the engines never send more than their MTU of at most this.
constexpr size_t kMaxPacket = 1500 + 64;
constexpr int kDefaultMtu = 1400;

// FEC needs both counts above zero; with 10 data and 0 parity shards no room is reserved and no
// encoder or decoder is made.
size_t FecRoom(const PacketFormat& f) { return f.data_shards > 0 && f.parity_shards > 0 ? kFecHeaderSizePlus2 : 0; }

}  // namespace

// The later initialisers read format_, because format has been moved from by then; this relies on
// format_ being declared before header_ and trailer_. The engine's callback can hold a bare this,
// as the engine is a member and ends with the session.
SessionImpl::SessionImpl(std::shared_ptr<Outbox> outbox, netio::Addr remote, uint32_t conv, PacketFormat format,
                         bool owns_socket)
    : outbox_(std::move(outbox)),
      remote_(std::move(remote)),
      format_(std::move(format)),
      owns_socket_(owns_socket),
      header_((format_.cipher ? format_.cipher->HeaderSize() : 0) + FecRoom(format_)),
      trailer_(format_.cipher ? format_.cipher->TrailerSize() : 0),
      kcp_(conv, [this](buf::Buffer p) { OutputLocked(std::move(p)); }) {
  if (FecRoom(format_) > 0) {
    if (auto rs = ReedSolomon::New(format_.data_shards, format_.parity_shards)) {
      size_t offset = format_.cipher ? format_.cipher->HeaderSize() : 0;
      fec_encoder_.emplace(*rs, offset, trailer_);
      fec_decoder_.emplace(*rs);
    }
  }
  // The trailer comes off the MTU here, so that the sealed packet stays within it: with a 16-byte
  // trailer the engine would get 1384 of the 1400 bytes.
  kcp_.ReserveBytes(header_, trailer_);
  (void)kcp_.SetMtu(kDefaultMtu - int(trailer_));
}

SessionImpl::~SessionImpl() = default;

// The limit applies to the sum, and only with FEC on: 200 + 56 passes, 200 + 57 fails, and 300 + 0
// passes because it means no FEC.
Result<void> CheckFormat(const PacketFormat& f) {
  if (f.data_shards > 0 && f.parity_shards > 0 && f.data_shards + f.parity_shards > 256)
    return Failf("kcp: {} data and {} parity shards", f.data_shards, f.parity_shards);
  return {};
}

SessionPtr DialWithConn(boost::asio::any_io_executor executor, netio::PacketConnPtr socket, netio::Addr remote,
                        uint32_t conv, PacketFormat format) {
  auto outbox = std::make_shared<Outbox>(std::move(socket));
  auto s = std::make_shared<SessionImpl>(outbox, std::move(remote), conv, std::move(format), true);
  s->Start(executor);
  return s;
}

// The session must already be held by a shared_ptr, so this cannot run from the constructor. The
// outbox callback takes a weak reference, since the session owns the outbox and a strong one would
// form a cycle; the spawned tasks hold strong ones and keep the session alive until their loops
// return.
void SessionImpl::Start(boost::asio::any_io_executor executor) {
  auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
  std::weak_ptr<SessionImpl> weak = self;
  if (owns_socket_) {
    outbox_->Start(executor, [weak](Error e) {
      if (auto s = weak.lock()) s->Fail(std::move(e));
      return true;
    });
    boost::asio::co_spawn(
        executor, [self]() { return self->ReadLoop(); }, boost::asio::detached);
  }
  boost::asio::co_spawn(
      executor, [self]() { return self->UpdateLoop(); }, boost::asio::detached);
}

// Parity is computed before anything is sealed, because Seal works on the packet's own bytes and
// the packet is then moved away. The receiving side mirrors this: it opens first and decodes FEC
// second.
void SessionImpl::OutputLocked(buf::Buffer packet) {
  if (!fec_encoder_) {
    SealLocked(std::move(packet));
    return;
  }
  auto parity = fec_encoder_->Encode(packet);
  SealLocked(std::move(packet));
  for (auto& p : parity) SealLocked(std::move(p));
}

void SessionImpl::SealLocked(buf::Buffer packet) {
  if (format_.cipher) {
    if (packet.FreeLen() < trailer_) return;  // never: buffers are sized with the trailer
    (void)packet.Extend(trailer_);
    format_.cipher->Seal(packet.Bytes());
  }
  outbox_->Push(std::move(packet), remote_);
}

// Bytes 4 and 5 tell the two layouts apart. Without FEC they are the command and fragment number,
// so a push with fragment 0 reads as 0x0051; with FEC they hold the packet type. The kOverhead
// check before it also keeps this read inside the packet.
void SessionImpl::InputOpened(std::span<const std::byte> p) {
  std::lock_guard lock(mu_);
  if (closed_ || p.size() < kOverhead) return;
  uint16_t flag = LoadLe16(p.data() + 4);
  // KCP commands and fragment numbers never form the FEC types in these two bytes.
  if (flag == kFecTypeData || flag == kFecTypeParity) {
    if (p.size() < kFecHeaderSizePlus2) return;
    std::vector<std::vector<std::byte>> rebuilt;
    // The decoder sees data and parity packets alike. A data packet also goes straight to the
    // engine below, without waiting for its group, while parity serves only to rebuild lost ones.
    if (fec_decoder_) rebuilt = fec_decoder_->Decode(p);
    if (flag == kFecTypeData) (void)kcp_.Input(p.subspan(kFecHeaderSizePlus2), true, ack_nodelay_);
    for (const auto& r : rebuilt) {
      if (r.size() < 2) continue;
      // A rebuilt shard starts with a size that counts its own two bytes: 50 means 48 bytes of
      // segments follow, and whatever lies behind them is left out. A size below 2 would underflow
      // the subtraction, and one above the shard would read past it.
      size_t size = LoadLe16(r.data());
      if (size < 2 || size > r.size()) continue;
      (void)kcp_.Input(std::span(r).subspan(2, size - 2), false, ack_nodelay_);
    }
  } else {
    (void)kcp_.Input(p, true, ack_nodelay_);
  }
  WakeLocked();
}

// Waking everyone is enough, because Read and Write check their condition again under mu_ and
// queue up once more if another task was faster.
void SessionImpl::WakeLocked() {
  if (kcp_.Readable() > 0) readers_.WakeAll();
  if (kcp_.WaitSnd() < kcp_.SndWnd()) writers_.WakeAll();
}

netio::Task<void> SessionImpl::ReadLoop() {
  std::vector<std::byte> buf(kMaxPacket);
  for (;;) {
    auto r = co_await outbox_->Socket()->ReadFrom(buf);
    if (!r) {
      Fail(std::move(r.error()));
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
    }
    std::span<std::byte> p(buf.data(), r->n);
    if (format_.cipher) {
      auto opened = format_.cipher->Open(p);
      // A packet that does not open is dropped and reading goes on, so a corrupt or stray datagram
      // does not end the session; a socket error does.
      if (!opened) continue;
      p = *opened;
    }
    InputOpened(p);
  }
}

// Flushes at once, then after each interval. The interval is read anew every round, so a change by
// SetNoDelay counts from the next one. Index 0 is the timer; anything else, such as 1 from ended_,
// stops the loop.
netio::Task<void> SessionImpl::UpdateLoop() {
  for (;;) {
    uint32_t interval;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      kcp_.Flush(false);
      WakeLocked();
      interval = kcp_.Interval();
    }
    auto w = notify::Waker::Make();
    ended_->Subscribe(w, 1);
    auto timer = AfterFunc(std::chrono::milliseconds(interval), [w] { w->Wake(0); });
    int index = co_await w->Wait();
    ended_->Unsubscribe(w.get());
    timer.Stop();
    if (index != 0) co_return;
  }
}

// Gives 0 when a wait list woke the waker and 1 when the deadline did. Callers treat both the
// same: they loop and let the checks under mu_ decide.
netio::Task<int> SessionImpl::WaitWithDeadline(std::shared_ptr<notify::Waker> w,
                                               std::shared_ptr<notify::Signal> deadline) {
  deadline->Subscribe(w, 1);
  int index = co_await w->Wait();
  deadline->Unsubscribe(w.get());
  co_return index;
}

// Data already received is handed out before an error, a close or a timeout is reported. The
// waiter is added under the same lock as the checks, so data arriving in between cannot be missed.
netio::Task<Result<size_t>> SessionImpl::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  for (;;) {
    auto w = notify::Waker::Make();
    auto deadline = read_deadline_.Wait();
    {
      std::lock_guard lock(mu_);
      if (kcp_.Readable() > 0) co_return kcp_.Recv(p);
      if (error_) co_return zelk::Fail(*error_);
      if (closed_) co_return zelk::Fail(ErrClosedPipe());
      if (deadline->Closed()) co_return zelk::Fail(ErrTimeout());
      readers_.Add(w, 0);
    }
    int index = co_await WaitWithDeadline(w, deadline);
    // Taken after the wait and released at the end of this pass, before the next one locks mu_
    // again.
    std::lock_guard lock(mu_);
    readers_.Remove(w.get());
    if (index == notify::kCanceled) co_return zelk::Fail(ErrNetClosing());
  }
}

// With 31 segments waiting and a window of 32, a write of 200000 bytes is still taken whole; the
// next writer then waits until the count is below 32 again. With write delay on, the data stays
// queued until a later flush, at the latest UpdateLoop's next round.
netio::Task<Result<size_t>> SessionImpl::Write(std::span<const std::byte> p) {
  for (;;) {
    auto w = notify::Waker::Make();
    auto deadline = write_deadline_.Wait();
    {
      std::lock_guard lock(mu_);
      if (error_) co_return zelk::Fail(*error_);
      if (closed_) co_return zelk::Fail(ErrClosedPipe());
      if (deadline->Closed()) co_return zelk::Fail(ErrTimeout());
      // Takes the whole write once the send window has room, as the window is counted in
      // segments and a write may be any length.
      if (kcp_.WaitSnd() < kcp_.SndWnd()) {
        kcp_.Send(p);
        if (!write_delay_) kcp_.Flush(false);
        co_return p.size();
      }
      writers_.Add(w, 0);
    }
    int index = co_await WaitWithDeadline(w, deadline);
    std::lock_guard lock(mu_);
    writers_.Remove(w.get());
    if (index == notify::kCanceled) co_return zelk::Fail(ErrNetClosing());
  }
}

// The first caller wins: later calls return at closed_, so a Close after a socket error keeps that
// error for readers and writers. The callback is moved out and run without mu_, so it may call
// back into the session.
void SessionImpl::End(std::optional<Error> e) {
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (e) error_ = std::move(e);
    readers_.WakeAll();
    writers_.WakeAll();
    on_close = std::move(on_close_);
  }
  ended_->Close();
  if (owns_socket_) {
    outbox_->Close();
    (void)outbox_->Socket()->Close();
  }
  if (on_close) on_close();
}

void SessionImpl::Fail(Error e) { End(std::move(e)); }

// The lock is dropped before End, which takes mu_ itself; std::mutex cannot be locked twice by one
// thread.
Result<void> SessionImpl::Close() {
  {
    std::lock_guard lock(mu_);
    // What is queued goes out once more before the session stops.
    if (!closed_) kcp_.Flush(false);
  }
  End(std::nullopt);
  return {};
}

Result<void> SessionImpl::SetReadDeadline(TimePoint t) {
  read_deadline_.Set(t);
  return {};
}

Result<void> SessionImpl::SetWriteDeadline(TimePoint t) {
  write_deadline_.Set(t);
  return {};
}

void SessionImpl::SetWriteDelay(bool delay) {
  std::lock_guard lock(mu_);
  write_delay_ = delay;
}

void SessionImpl::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lock(mu_);
  kcp_.SetNoDelay(nodelay, interval, resend, nc);
}

void SessionImpl::SetWindowSize(int snd, int rcv) {
  std::lock_guard lock(mu_);
  kcp_.SetWndSize(snd, rcv);
}

bool SessionImpl::SetMtu(int mtu) {
  // Accepts up to 1500, which leaves the 64 spare bytes of the read buffer unused; 1501 is refused
  // before the engine is asked.
  if (mtu > int(kMaxPacket) - 64) return false;
  std::lock_guard lock(mu_);
  return kcp_.SetMtu(mtu - int(trailer_));
}

void SessionImpl::SetACKNoDelay(bool on) {
  std::lock_guard lock(mu_);
  ack_nodelay_ = on;
}

namespace {

Result<void> SetOption(const netio::PacketConn& socket, int level, int name, int value, std::string_view what) {
  auto lease = socket.NativeHandle();
  if (!lease) return {};  // not a kernel socket: nothing to set
  if (::setsockopt(lease.Get(), level, name, &value, sizeof(value)) != 0)
    return Failf("kcp: set {}: {}", what, std::strerror(errno));
  return {};
}

}  // namespace

// DSCP fills the upper six bits of the traffic class byte, hence the shift: 46 becomes 184.
Result<void> SetSocketDSCP(const netio::PacketConn& socket, int dscp) {
  auto local = socket.LocalAddr();
  if (local.ip && local.ip->is_v6()) {
    // A dual-stack socket carries IPv4 too; IPv6's class is the one that must take.
    (void)SetOption(socket, IPPROTO_IP, IP_TOS, dscp << 2, "tos");
    return SetOption(socket, IPPROTO_IPV6, IPV6_TCLASS, dscp << 2, "traffic class");
  }
  return SetOption(socket, IPPROTO_IP, IP_TOS, dscp << 2, "tos");
}

Result<void> SetSocketBuffer(const netio::PacketConn& socket, bool read, int bytes) {
  return SetOption(socket, SOL_SOCKET, read ? SO_RCVBUF : SO_SNDBUF, bytes, read ? "read buffer" : "write buffer");
}

}  // namespace zelk::kcp
