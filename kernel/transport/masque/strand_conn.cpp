/*
 * Lets code on any executor use a connection that must be touched on one strand. A read or write
 * runs as a coroutine on the strand while the caller waits, then the caller goes on with its
 * result. Closing is only posted there, so it returns before it has happened. The addresses are
 * copied when the wrapper is made and later answered from the copies.
 */
#include "kernel/transport/masque/strand_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::masque {
namespace {

class StrandConn final : public netio::Conn {
 public:
  StrandConn(boost::asio::any_io_executor strand, netio::ConnPtr inner)
      : strand_(std::move(strand)), inner_(std::move(inner)), local_(inner_->LocalAddr()), remote_(inner_->RemoteAddr()) {}
  ~StrandConn() override {
    // The last reference goes on the strand too.
    boost::asio::post(strand_, [c = std::move(inner_)] {});
  }
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    // The lambda holds its own reference, so the inner connection outlives the operation. The
    // buffer is only a view: the caller must keep it valid until the await is over.
    co_return co_await boost::asio::co_spawn(
        strand_, [c = inner_, p]() { return c->Read(p); }, boost::asio::use_awaitable);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    co_return co_await boost::asio::co_spawn(
        strand_, [c = inner_, p]() { return c->Write(p); }, boost::asio::use_awaitable);
  }
  Result<void> Close() override {
    // Success means that the close is queued; its own result is dropped.
    boost::asio::post(strand_, [c = inner_] { (void)c->Close(); });
    return {};
  }
  Result<void> CloseWrite() override {
    boost::asio::post(strand_, [c = inner_] { (void)c->CloseWrite(); });
    return {};
  }
  bool SupportsCloseWrite() const override { return inner_->SupportsCloseWrite(); }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(TimePoint) override {
    return Fail(Error("deadlines are not supported on an HTTP/3 stream", ErrorKind::kUnsupported));
  }
  Result<void> SetWriteDeadline(TimePoint) override {
    return Fail(Error("deadlines are not supported on an HTTP/3 stream", ErrorKind::kUnsupported));
  }

 private:
  boost::asio::any_io_executor strand_;
  // Must stay declared before the addresses: members are initialised in this order, and the
  // constructor reads both addresses through it.
  netio::ConnPtr inner_;
  netio::Addr local_, remote_;  // taken on the strand, where the dial made the stream
};

}  // namespace

netio::ConnPtr OnStrand(boost::asio::any_io_executor strand, netio::ConnPtr inner) {
  return std::make_shared<StrandConn>(std::move(strand), std::move(inner));
}

}  // namespace zelk::masque
