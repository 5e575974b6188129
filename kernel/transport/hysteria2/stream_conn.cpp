#include "kernel/transport/hysteria2/stream_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>

namespace zelk::hysteria2 {
namespace {

namespace asio = boost::asio;

class StreamConn final : public netio::Conn {
 public:
  StreamConn(asio::any_io_executor strand, std::shared_ptr<quic::Stream> s, netio::Addr local, netio::Addr remote,
             std::vector<uint8_t> read_ahead)
      : strand_(std::move(strand)),
        s_(std::move(s)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        ahead_(std::move(read_ahead)) {}
  ~StreamConn() override {
    (void)Close();
    asio::post(strand_, [s = std::move(s_)] {});  // the stream's last reference goes on its strand
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (ahead_pos_ < ahead_.size()) {
      const size_t n = std::min(p.size(), ahead_.size() - ahead_pos_);
      std::memcpy(p.data(), ahead_.data() + ahead_pos_, n);
      ahead_pos_ += n;
      if (ahead_pos_ == ahead_.size()) std::vector<uint8_t>().swap(ahead_);
      co_return n;
    }
    if (closed_) co_return Fail(ErrNetClosing());
    co_return co_await asio::co_spawn(strand_, s_->Read(p), asio::use_awaitable);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto w = co_await asio::co_spawn(strand_, s_->Write(p), asio::use_awaitable);
    if (!w) co_return Fail(w.error());
    co_return p.size();
  }
  Result<void> CloseWrite() override {
    if (write_closed_.exchange(true)) return {};
    asio::post(strand_, [s = s_] { (void)s->CloseWrite(); });
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    const bool fin = !write_closed_.exchange(true);
    asio::post(strand_, [s = s_, fin] {
      if (fin) (void)s->CloseWrite();
      s->CancelRead(0);
    });
    return {};
  }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<quic::Stream> s_;
  const netio::Addr local_, remote_;
  std::vector<uint8_t> ahead_;
  size_t ahead_pos_ = 0;
  std::atomic<bool> closed_{false}, write_closed_{false};
};

}  // namespace

netio::ConnPtr NewStreamConn(asio::any_io_executor strand, std::shared_ptr<quic::Stream> stream, netio::Addr local,
                             netio::Addr remote, std::vector<uint8_t> read_ahead) {
  return std::make_shared<StreamConn>(std::move(strand), std::move(stream), std::move(local), std::move(remote),
                                      std::move(read_ahead));
}

}  // namespace zelk::hysteria2
