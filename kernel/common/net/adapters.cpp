/*
 * Wraps a connection or packet connection and forwards calls to it, adding a one-time response
 * check, a held owner or a fixed peer. The early connection sends every read through one shared
 * response run, guarded by a mutex, a phase and a signal, before it touches the wrapped
 * connection. The coroutines copy the shared pointers they need into their own frame, because the
 * wrapper may be released while a call is suspended.
 */
#include "kernel/common/net/adapters.h"

#include <exception>

namespace zelk::net {

// ---------------------------------------------------------------------------------------
// EarlyConn

EarlyConn::EarlyConn(netio::ConnPtr conn, ResponseFunc response)
    : conn_(std::move(conn)), response_(std::move(response)) {}

// The first caller moves the phase from idle to running and performs the operation; callers that
// arrive meanwhile wait on the signal, and later ones find it closed. The object must be owned by
// a shared_ptr, since self keeps it alive across the suspensions.
netio::Task<Result<void>> EarlyConn::Response() {
  auto self = std::static_pointer_cast<EarlyConn>(shared_from_this());
  bool run = false;
  std::shared_ptr<notify::Signal> done;
  {
    std::lock_guard lock(mu_);
    // Testing and claiming the phase under one lock lets a single caller win. The lock is released
    // before any co_await, so other callers are not blocked while the response is read.
    if (phase_ == Phase::kIdle) {
      phase_ = Phase::kRunning;
      run = true;
    }
    done = done_;
  }
  if (run) {
    std::optional<Error> err;
    try {
      if (!response_) {
        err = Error("no response operation");
      } else {
        auto r = co_await response_();
        if (!r) err = std::move(r.error());
      }
    } catch (...) {
      // An exception is turned into a stored error; if it escaped here, the phase would stay
      // running and the waiters would never be woken.
      err = ErrorFromException(std::current_exception());
    }
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
      phase_ = Phase::kDone;
    }
    // Closed only after the outcome is stored, so a woken waiter finds err_ and the phase already
    // final.
    done->Close();
  } else if (!co_await done->Wait()) {
    // A canceled wait fails this caller alone; the running operation and its stored outcome are
    // untouched.
    co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
  }
  std::lock_guard lock(mu_);
  // The error is copied, not moved out, because later calls must return it again.
  if (err_) co_return Fail(*err_);
  co_return Result<void>{};
}

// False while idle, while running and after a failure, so a caller can't tell these apart here.
bool EarlyConn::Success() const {
  std::lock_guard lock(mu_);
  return phase_ == Phase::kDone && !err_;
}

// A failed response ends the read before the wrapped connection is touched, so p stays unwritten.
netio::Task<Result<size_t>> EarlyConn::Read(std::span<std::byte> p) {
  auto ok = co_await Response();
  if (!ok) co_return Fail(std::move(ok.error()));
  auto conn = conn_;
  co_return co_await conn->Read(p);
}

netio::Task<Result<void>> EarlyConn::ReadBuffer(buf::Buffer& b) {
  auto ok = co_await Response();
  if (!ok) co_return Fail(std::move(ok.error()));
  auto conn = conn_;
  co_return co_await conn->ReadBuffer(b);
}

std::shared_ptr<EarlyConn> NewEarlyConn(netio::ConnPtr conn, EarlyConn::ResponseFunc response) {
  return std::make_shared<EarlyConn>(std::move(conn), std::move(response));
}

// ---------------------------------------------------------------------------------------
// RefConn

namespace {

class RefConn final : public netio::Conn {
 public:
  RefConn(netio::ConnPtr conn, std::shared_ptr<const void> ref) : conn_(std::move(conn)), ref_(std::move(ref)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    // Locals are destroyed in reverse order, so the connection copy is released before the owner
    // it may depend on.
    auto keep = ref_;
    auto conn = conn_;
    co_return co_await conn->Read(p);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    auto keep = ref_;
    auto conn = conn_;
    co_return co_await conn->Write(p);
  }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override {
    auto keep = ref_;
    auto conn = conn_;
    co_return co_await conn->ReadBuffer(b);
  }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    auto keep = ref_;
    auto conn = conn_;
    co_return co_await conn->WriteBuffer(std::move(b));
  }
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // The wrapper holds no bytes, so a copy loop may bypass it both ways. The returned pointer does
  // not carry ref_, so whoever uses it directly must keep the wrapper too.
  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  netio::ConnPtr conn_;
  std::shared_ptr<const void> ref_;
};

}  // namespace

netio::ConnPtr NewRefConn(netio::ConnPtr conn, std::shared_ptr<const void> ref) {
  return std::make_shared<RefConn>(std::move(conn), std::move(ref));
}

// ---------------------------------------------------------------------------------------
// BindPacketConn

BindPacketConn::BindPacketConn(packet::EnhancePacketConnPtr pc, netio::Addr remote)
    : pc_(std::move(pc)), remote_(std::move(remote)) {}

netio::Task<Result<size_t>> BindPacketConn::Read(std::span<std::byte> p) {
  auto pc = pc_;
  auto r = co_await pc->ReadFrom(p);
  if (!r) co_return Fail(std::move(r.error()));
  co_return r->n;
}

// Moves the payload out of the datagram, so the caller owns the buffer without a copy.
netio::Task<Result<buf::Buffer>> BindPacketConn::WaitRead() {
  auto pc = pc_;
  auto d = co_await pc->WaitReadFrom();
  if (!d) co_return Fail(std::move(d.error()));
  co_return std::move(d->data);
}

netio::Task<Result<size_t>> BindPacketConn::Write(std::span<const std::byte> p) {
  auto pc = pc_;
  co_return co_await pc->WriteTo(p, remote_);
}

netio::Addr BindPacketConn::LocalAddr() const {
  auto a = pc_->LocalAddr();
  if (a.IsValid()) return a;
  return netio::Addr::FromIP("udp", boost::asio::ip::address_v4::any(), 0);
}

std::shared_ptr<BindPacketConn> NewBindPacketConn(packet::EnhancePacketConnPtr pc, netio::Addr remote) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(remote));
}

}  // namespace zelk::net
