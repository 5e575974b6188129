// An established WebSocket as a byte stream: every write goes out as one binary frame (a
// client masks it), reads deliver the payload of text, binary and continuation frames in
// order. Pings are answered, pongs and unknown frames skipped, and a close frame is answered
// and ends reading. Frame headers are read through a small read-ahead; payload that is not
// in it is read straight into the caller's buffer. One reader and one writer may run at once;
// the writes of the two (control answers and data frames) never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/pool/alloc.h"
#include "kernel/transport/ws/frame.h"

namespace zelk::ws {

class WebsocketConn final : public netio::Conn {
 public:
  // read_ahead: bytes already taken from conn behind the handshake (the first frames).
  WebsocketConn(netio::ConnPtr conn, Side side, boost::asio::any_io_executor executor,
                std::span<const std::byte> read_ahead = {});
  ~WebsocketConn() override;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // With FrontHeadroom() free in front of its bytes the frame is built around the payload
  // where it lies (masked in place on the client side) and written in one write.
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Sends a close frame (status 1000, 5 s at most) when no write is under way, then closes
  // the connection beneath.
  Result<void> Close() override;

  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }

  static constexpr size_t FrontHeadroom() { return kMaxFrameHeader; }
  Side side() const { return side_; }

 private:
  // Header reading into the read-ahead.
  netio::Task<Result<FrameHeader>> NextHeader();
  netio::Task<Result<void>> Fill(size_t need);
  // Payload of the current frame: from the read-ahead first, else one read of conn_.
  netio::Task<Result<size_t>> ReadPayload(std::span<std::byte> p);
  netio::Task<Result<void>> HandleControl(FrameHeader h);
  // One frame whose payload sits in b with the header's room in front (a client's payload is
  // masked here unless it was masked with `masked_with` already).
  netio::Task<Result<void>> SendFrame(uint8_t opcode, buf::Buffer b,
                                      std::optional<uint32_t> masked_with = std::nullopt);
  netio::Task<Result<void>> SendCopied(uint8_t opcode, std::span<const std::byte> p);
  static netio::Task<void> CloseHandshake(std::shared_ptr<WebsocketConn> self);

  netio::ConnPtr conn_;
  const Side side_;
  boost::asio::any_io_executor executor_;

  // Reader state (the reading task only).
  pool::Region ra_;
  size_t ra_off_ = 0, ra_len_ = 0;  // ra_[ra_off_, ra_len_) is unread
  uint64_t remaining_ = 0;          // payload of the current frame not read yet
  bool deliver_ = false;            // the current frame's payload goes to the reader
  bool masked_ = false;
  uint32_t mask_ = 0;
  std::optional<Error> read_err_;  // a fault that ends reading for good

  notify::AsyncMutex write_mu_;
  std::atomic<int> writing_{0};
  std::atomic<bool> closed_{false};
};

// The established connection (reads and writes in frames), wrapped so that deadlines work.
netio::ConnPtr NewWebsocketConn(netio::ConnPtr conn, Side side, boost::asio::any_io_executor executor,
                                std::span<const std::byte> read_ahead = {});

}  // namespace zelk::ws
