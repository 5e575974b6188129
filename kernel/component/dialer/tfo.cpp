/*
 * Puts off connecting until the first write: Write calls Dial, which runs FastOpenConnect, stores
 * the result in conn_ under mu_ and closes dialed_signal_. Read waits for that signal or for the
 * end of ctx_, then forwards to conn_. The address and deadline methods forward too once conn_ is
 * set.
 */
#include "kernel/component/dialer/tfo.h"

#include "kernel/component/dialer/socket.h"

namespace zelk::dialer {

tfoConn::tfoConn(SocketDialer d, std::string network, netio::IPAddr ip, uint16_t port)
    : dialer_(std::move(d)), network_(std::move(network)), ip_(ip), port_(port) {
  std::tie(ctx_, cancel_) = WithTimeout(Context::Background(), kOpenTimeout);
}

tfoConn::~tfoConn() = default;

netio::ConnPtr tfoConn::dialed() const {
  std::lock_guard lock(mu_);
  return conn_;
}

netio::Task<Result<void>> tfoConn::Dial(std::span<const std::byte> data) {
  auto conn = co_await FastOpenConnect(ctx_, dialer_, network_, ip_, port_, data);
  if (!conn) co_return Fail(conn.error());
  // Close may run while the connect is suspended and then finds no conn_ to close. Testing closed_
  // and storing conn_ under one lock leaves exactly one side to close the socket.
  bool closed;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) conn_ = *conn;
  }
  if (closed) {
    (void)(*conn)->Close();
    co_return Fail(ErrNetClosing());
  }
  // Comes after conn_ is stored, so a Read woken here finds the connection.
  dialed_signal_->Close();
  co_return Result<void>{};
}

netio::Task<Result<size_t>> tfoConn::Write(std::span<const std::byte> p) {
  netio::ConnPtr conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrNetClosing());
    conn = conn_;
  }
  if (conn) co_return co_await conn->Write(p);
  // A failed opening leaves conn_ null, so the next Write dials again under the same ctx_.
  if (auto r = co_await Dial(p); !r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<size_t>> tfoConn::Read(std::span<std::byte> p) {
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrNetClosing());
  }
  if (!dialed_signal_->Closed()) {
    auto waker = notify::Waker::Make();
    dialed_signal_->Subscribe(waker, 0);
    // The signal wakes with 0, the end of ctx_ with 1. Both the 5 s expiry and the cancel_ in
    // Close therefore end a waiting Read with an unexpected EOF.
    auto stop = ctx_.AfterFunc([waker] { waker->Wake(1); });
    const int won = co_await waker->Wait();
    stop();
    dialed_signal_->Unsubscribe(waker.get());
    if (won != 0) co_return Fail(ErrUnexpectedEOF());
  }
  auto conn = dialed();
  if (!conn) co_return Fail(ErrNetClosing());
  co_return co_await conn->Read(p);
}

Result<void> tfoConn::Close() {
  netio::ConnPtr conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = conn_;
  }
  cancel_();
  if (conn) return conn->Close();
  return {};
}

netio::Addr tfoConn::LocalAddr() const {
  if (auto c = dialed()) return c->LocalAddr();
  return netio::Addr{.network = "tcp"};
}

netio::Addr tfoConn::RemoteAddr() const {
  if (auto c = dialed()) return c->RemoteAddr();
  return netio::Addr{.network = "tcp"};
}

Result<void> tfoConn::SetDeadline(TimePoint t) {
  auto c = dialed();
  if (!c) return {};
  if (auto r = c->SetReadDeadline(t); !r) return r;
  return c->SetWriteDeadline(t);
}

Result<void> tfoConn::SetReadDeadline(TimePoint t) {
  if (auto c = dialed()) return c->SetReadDeadline(t);
  return {};
}

Result<void> tfoConn::SetWriteDeadline(TimePoint t) {
  if (auto c = dialed()) return c->SetWriteDeadline(t);
  return {};
}

netio::ConnPtr dialTFO(SocketDialer d, std::string network, netio::IPAddr ip, uint16_t port) {
  return std::make_shared<tfoConn>(std::move(d), std::move(network), ip, port);
}

}  // namespace zelk::dialer
