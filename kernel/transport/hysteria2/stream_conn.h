// A QUIC stream as a stream connection for tasks on any strand: reads and writes hop to the
// strand of the QUIC connection, where the stream lives; bytes read past a protocol head come
// out first. Close ends the write side cleanly (FIN) and stops the peer's sending. Deadlines
// are left to the kernel's emulation (the connection has no descriptor).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::hysteria2 {

// Any stream of the strand's connection with the reads, writes and closes of a QUIC stream
// (a quic::Stream, an HTTP/3 request stream); its reading side is stopped with `cancel_code`.
template <class S>
class StrandStreamConn : public netio::Conn {
 public:
  StrandStreamConn(boost::asio::any_io_executor strand, std::shared_ptr<S> s, netio::Addr local, netio::Addr remote,
                   uint64_t cancel_code = 0, std::vector<uint8_t> read_ahead = {})
      : strand_(std::move(strand)),
        s_(std::move(s)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        cancel_code_(cancel_code),
        ahead_(std::move(read_ahead)) {}
  ~StrandStreamConn() override {
    (void)Close();
    boost::asio::post(strand_, [s = std::move(s_)] {});  // the stream's last reference goes on its strand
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
    co_return co_await boost::asio::co_spawn(strand_, s_->Read(p), boost::asio::use_awaitable);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto w = co_await boost::asio::co_spawn(strand_, s_->Write(p), boost::asio::use_awaitable);
    if (!w) co_return Fail(w.error());
    co_return p.size();
  }
  // A frame's head and its payload, written in one hop to the strand.
  netio::Task<Result<size_t>> WriteFramed(std::span<const std::byte> head, std::span<const std::byte> payload) {
    if (closed_) co_return Fail(ErrNetClosing());
    auto w = co_await boost::asio::co_spawn(strand_, WriteBoth(s_, head, payload), boost::asio::use_awaitable);
    if (!w) co_return Fail(w.error());
    co_return payload.size();
  }
  Result<void> CloseWrite() override {
    if (write_closed_.exchange(true)) return {};
    boost::asio::post(strand_, [s = s_] { (void)s->CloseWrite(); });
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }
  Result<void> Close() override {
    if (closed_.exchange(true)) return {};
    const bool fin = !write_closed_.exchange(true);
    boost::asio::post(strand_, [s = s_, fin, code = cancel_code_] {
      if (fin) (void)s->CloseWrite();
      s->CancelRead(code);
    });
    return {};
  }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 protected:
  static netio::Task<Result<void>> WriteBoth(std::shared_ptr<S> s, std::span<const std::byte> head,
                                             std::span<const std::byte> payload) {
    if (auto w = co_await s->Write(head); !w) co_return w;
    co_return co_await s->Write(payload);
  }
  // For a subclass's own uses of the stream, on the strand.
  const boost::asio::any_io_executor& Strand() const { return strand_; }
  const std::shared_ptr<S>& Stream() const { return s_; }

 private:
  boost::asio::any_io_executor strand_;
  std::shared_ptr<S> s_;
  const netio::Addr local_, remote_;
  const uint64_t cancel_code_;
  std::vector<uint8_t> ahead_;
  size_t ahead_pos_ = 0;
  std::atomic<bool> closed_{false}, write_closed_{false};
};

netio::ConnPtr NewStreamConn(boost::asio::any_io_executor strand, std::shared_ptr<quic::Stream> stream,
                             netio::Addr local, netio::Addr remote, std::vector<uint8_t> read_ahead = {});

}  // namespace zelk::hysteria2
