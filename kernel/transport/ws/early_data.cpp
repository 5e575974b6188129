// The client connection whose handshake waits for the first write, so that the request can
// carry that write's first bytes.
#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/net/conn.h"
#include "kernel/transport/ws/client.h"
#include "kernel/transport/ws/frame.h"

namespace zelk::ws {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// dialed_ decides which connection a call reaches. Dial stores conn_ first and raises dialed_ with
// release order, so a method that loads true with acquire order may use conn_ without a lock.
// Until then reads wait, and Close and the addresses fall back to underlay_.
class EarlyDataConn final : public netio::Conn {
 public:
  EarlyDataConn(netio::ConnPtr underlay, WebsocketConfig config)
      : underlay_(std::move(underlay)), config_(std::move(config)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    std::tie(dialed_signal_, raise_dialed_) = WithCancel(Context::Background());
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (!dialed_.load(std::memory_order_acquire) && !ctx_.Done()) {
      // A reader started before the first write parks here. Either Dial raises the signal or Close
      // cancels ctx_; a failed Dial also ends in Close, so the reader is released then too.
      co_await (dialed_signal_.Wait() || ctx_.Wait());
    }
    // ctx_ is tested again because the wait may have ended through Close, even when the handshake
    // had finished by then.
    if (ctx_.Done() || !dialed_.load(std::memory_order_acquire)) co_return Fail(ErrClosedPipe());
    co_return co_await conn_->Read(p);
  }

  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (dialed_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
    if (ctx_.Done()) co_return Fail(ErrClosedPipe());
    if (auto r = co_await Dial(p); !r) co_return Fail(std::move(r.error()));
    co_return p.size();
  }

  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override {
    if (dialed_.load(std::memory_order_acquire)) co_return co_await conn_->WriteBuffer(std::move(b));
    if (ctx_.Done()) co_return Fail(ErrClosedPipe());
    // b lives in this coroutine's frame, so the view handed to Dial stays valid while the
    // handshake is suspended.
    co_return co_await Dial(b.Bytes());
  }

  Result<void> Close() override {
    // Cancelling comes first: it wakes a waiting Read and reaches a running handshake through the
    // context it was given.
    cancel_();
    if (dialed_.load(std::memory_order_acquire)) return conn_->Close();
    return underlay_->Close();
  }

  netio::Addr LocalAddr() const override { return Current()->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return Current()->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override {
    if (!dialed_.load(std::memory_order_acquire)) return {};
    return conn_->SetDeadline(t);
  }
  Result<void> SetReadDeadline(TimePoint t) override {
    if (!dialed_.load(std::memory_order_acquire)) return {};
    return conn_->SetReadDeadline(t);
  }
  Result<void> SetWriteDeadline(TimePoint t) override {
    if (!dialed_.load(std::memory_order_acquire)) return {};
    return conn_->SetWriteDeadline(t);
  }
  netio::ConnPtr Upstream() const override { return underlay_; }
  bool NeedHandshake() const override { return !dialed_.load(std::memory_order_acquire); }
  static constexpr size_t FrontHeadroom() { return kMaxFrameHeader; }

 private:
  const netio::ConnPtr& Current() const { return dialed_.load(std::memory_order_acquire) ? conn_ : underlay_; }

  netio::Task<Result<void>> Dial(std::span<const std::byte> p) {
    // With MaxEarlyData 2048 a first write of 5000 bytes puts 2048 into the request and leaves
    // 2952 for the write after the handshake.
    size_t n = std::min(p.size(), static_cast<size_t>(config_.MaxEarlyData));
    auto early = convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(p.data()), n),
                                       convert::Alphabet::kURL, false);
    auto conn = co_await StreamWebsocketHandshake(ctx_, underlay_, config_, std::move(early));
    // dialed_ is still false here, so this Close takes the underlay branch.
    if (!conn) {
      (void)Close();
      co_return Fail(Error::Wrap("failed to dial WebSocket: " + conn.error().Message(), conn.error()));
    }
    conn_ = std::move(*conn);
    // The flag must be set before the signal: a woken reader tests dialed_ again and would report
    // a closed pipe if it still read false.
    dialed_.store(true, std::memory_order_release);
    raise_dialed_();
    if (n < p.size()) {
      if (auto w = co_await conn_->Write(p.subspan(n)); !w) co_return Fail(std::move(w.error()));
    }
    co_return Result<void>{};
  }

  netio::ConnPtr underlay_;
  WebsocketConfig config_;
  Context ctx_;
  CancelFunc cancel_;
  Context dialed_signal_;
  CancelFunc raise_dialed_;
  netio::ConnPtr conn_;  // written once, before dialed_ is raised
  std::atomic<bool> dialed_{false};
};

}  // namespace

netio::ConnPtr NewEarlyDataConn(netio::ConnPtr underlay, WebsocketConfig config) {
  return net::NewDeadlineConn(std::make_shared<EarlyDataConn>(std::move(underlay), std::move(config)));
}

}  // namespace zelk::ws
