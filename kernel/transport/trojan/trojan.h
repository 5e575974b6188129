// The Trojan wire format: the password key, the request header that opens every connection,
// and the UDP frames (address, length, CRLF, payload) carried inside a Trojan stream.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::trojan {

inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUDP = 3;
inline constexpr uint8_t CommandMux = 127;
inline constexpr size_t kMaxPayload = 8192;
inline constexpr size_t kKeyLength = 56;

using Key = std::array<char, kKeyLength>;

// The lowercase hex SHA-224 digest of the password.
Key NewKey(std::string_view password);

// Key, CRLF, command, address, CRLF in one write.
netio::Task<Result<void>> WriteHeader(netio::Conn& w, const Key& key, uint8_t command, std::span<const std::byte> addr);
// What opens a connection on the server side.
struct Request {
  Key key{};
  uint8_t command = CommandTCP;
  socks5::Addr target;
};
// Reads exactly one request header: "trojan: malformed request" for a missing CRLF, the
// address reader's errors, the stream's errors. The key is not checked here.
netio::Task<Result<Request>> ReadRequest(netio::Conn& r);

// A datagram as frames of at most 8,192 payload bytes, each in one write, all with the same
// address; returns the payload length.
netio::Task<Result<size_t>> WritePacket(netio::Conn& w, std::span<const std::byte> addr,
                                        std::span<const std::byte> payload);

struct PacketRead {
  netio::Addr from;
  size_t n = 0;       // payload bytes at the front of the buffer
  size_t remain = 0;  // payload bytes of the frame still on the stream
};
// One frame's header and as much payload as fits in buf (at least 259 bytes).
netio::Task<Result<PacketRead>> ReadPacket(netio::Conn& r, std::span<std::byte> buf);

// A Trojan stream after a UDP header, used as a datagram connection.
class PacketConn final : public packet::EnhancePacketConn {
 public:
  explicit PacketConn(netio::ConnPtr conn) : conn_(std::move(conn)) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  // One whole frame in a pooled 16 KiB buffer; a frame of length 0 gives a null buffer.
  netio::Task<Result<Datagram>> WaitReadFrom() override;

  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const netio::ConnPtr& Stream() const { return conn_; }

 private:
  netio::ConnPtr conn_;
  // Reads are awaited by one task at a time (the conn's rule); these carry a datagram that
  // did not fit one caller's buffer over to the next reads.
  size_t remain_ = 0;
  netio::Addr raddr_;
};

}  // namespace zelk::trojan
