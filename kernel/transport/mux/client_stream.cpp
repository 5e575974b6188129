/*
 * Wraps a multiplexed stream for the client side in two ways. StatusConn holds back the first read
 * until the server's status has been read and passes the other operations straight to the stream.
 * StreamPacketConn turns the byte stream into datagrams by putting a two-byte length before each
 * one. Given a stream from NewStatusConn, its first ReadFrom also reads the status, and so reports
 * a refusal. The framing depends on each read taking exactly one whole record.
 */
#include "kernel/transport/mux/client_stream.h"

#include <array>

#include "kernel/transport/mux/handshake.h"

namespace zelk::mux {
namespace {

class StatusConn final : public netio::Conn {
 public:
  explicit StatusConn(netio::ConnPtr conn) : conn_(std::move(conn)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (!status_read_) {
      auto status = co_await ReadStreamStatus(conn_);
      if (!status) co_return std::unexpected(status.error());
      // Set only after success, so a read after a failed status tries the status again rather than
      // handing out its bytes as data.
      status_read_ = true;
    }
    co_return co_await conn_->Read(p);
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }
  // Until the status is read, a caller that went straight to the inner conn would take the status
  // bytes for stream data. Writes carry nothing extra, so they may bypass this wrapper at once.
  bool ReaderReplaceable() const override { return status_read_; }
  bool WriterReplaceable() const override { return true; }

 private:
  const netio::ConnPtr conn_;
  bool status_read_ = false;  // touched by the one reader only
};

class StreamPacketConn final : public netio::PacketConn {
 public:
  StreamPacketConn(netio::ConnPtr conn, netio::Addr destination)
      : conn_(std::move(conn)), destination_(std::move(destination)) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    std::array<std::byte, 2> h{};
    if (auto r = co_await netio::ReadFull(*conn_, h); !r) co_return std::unexpected(r.error());
    // High byte first: 05 dc is 5 * 256 + 220 = 1500.
    size_t len = size_t(h[0]) << 8 | size_t(h[1]);
    size_t keep = std::min(len, p.size());
    if (auto r = co_await netio::ReadFull(*conn_, p.first(keep)); !r) co_return std::unexpected(r.error());
    // A datagram longer than p is cut, like a socket does.
    std::array<std::byte, 512> scratch{};
    // The rest must still be consumed, or the next ReadFrom would take payload bytes for a length.
    // With 3000 bytes sent and room for 1500, the passes drop 512, 512 and 476.
    for (size_t rest = len - keep; rest > 0;) {
      size_t n = std::min(rest, scratch.size());
      if (auto r = co_await netio::ReadFull(*conn_, std::span(scratch).first(n)); !r)
        co_return std::unexpected(r.error());
      rest -= n;
    }
    co_return ReadResult{keep, destination_};
  }

  // The address is ignored, since the flow has one destination. The size limit is what the
  // two-byte length can express.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override {
    if (p.size() > kMaxDatagram) co_return Failf("mux: datagram of {} bytes too large", p.size());
    auto b = buf::Buffer::New(2 + p.size());
    std::array<std::byte, 2> h{std::byte(p.size() >> 8), std::byte(p.size())};
    b.Write(h);
    b.Write(p);
    // Length and payload go down in one buffer, so the record is handed over in a single write.
    if (auto r = co_await conn_->WriteBuffer(std::move(b)); !r) co_return std::unexpected(r.error());
    // The count leaves out the two length bytes, as the caller knows only its own datagram.
    co_return p.size();
  }

  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  const netio::ConnPtr conn_;
  const netio::Addr destination_;
};

}  // namespace

netio::ConnPtr NewStatusConn(netio::ConnPtr stream) { return std::make_shared<StatusConn>(std::move(stream)); }

netio::PacketConnPtr NewStreamPacketConn(netio::ConnPtr stream, netio::Addr destination) {
  return std::make_shared<StreamPacketConn>(std::move(stream), std::move(destination));
}

}  // namespace zelk::mux
