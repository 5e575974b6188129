// The VMess client: a user, a security and the body options; it opens requests over a stream
// connection. A request is sent at once, or deferred until the first write so that the
// header and the first payload leave in one write. Reading first takes the response header.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/vmess/codec/body.h"
#include "kernel/transport/vmess/codec/header.h"
#include "kernel/transport/vmess/codec/stream_packet.h"

namespace zelk::vmess::codec {

using GlobalID = std::array<std::byte, 8>;

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  // Unix seconds; the system clock when empty.
  std::function<int64_t()> now;
};

// One request over a stream: a stream connection for TCP, and the chunk operations that the
// datagram encodings build on (one datagram per chunk). Reading and writing may run in two
// tasks at once.
class Conn final : public net::WrappedConn {
 public:
  Conn(netio::ConnPtr conn, std::vector<std::byte> request, const RequestHeader& h, bool aead);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WaitReadable() override;
  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

  // Sends the request header alone (the immediate form).
  netio::Task<Result<void>> SendRequest();
  netio::Task<Result<void>> WriteChunk(std::span<const std::byte> p);
  netio::Task<Result<buf::Buffer>> ReadChunk();
  size_t MaxDatagram() const { return writer_.MaxDatagram(); }

 private:
  netio::Task<Result<void>> RecvResponse();

  std::vector<std::byte> request_;
  uint8_t response_auth_;
  Security security_;
  bool aead_;
  ResponseKeys keys_;
  BodyWriter writer_;
  BodyReader reader_;
  std::atomic<bool> sent_{false};
  std::atomic<bool> received_{false};
};

// UDP to one destination: every datagram is one chunk; reads report that destination.
class PacketConn final : public StreamPacketConn {
 public:
  PacketConn(std::shared_ptr<Conn> conn, netio::Addr raddr)
      : StreamPacketConn(conn), conn_(std::move(conn)), raddr_(std::move(raddr)) {}
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;
  const std::shared_ptr<Conn>& Stream() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  netio::Addr raddr_;
};

class Client {
 public:
  // security: "auto", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero"
  // (lower case); another name fails with "vmess: unsupported security type: <name>". A user
  // id that is no UUID stands for the name-based UUID of its text.
  static Result<std::shared_ptr<const Client>> New(std::string_view user_id, std::string_view security, int alter_id,
                                                   ClientOptions options);

  // TCP to dst (an IP or a domain name with a port).
  std::shared_ptr<Conn> EarlyConn(netio::ConnPtr conn, const netio::Addr& dst) const;
  netio::Task<Result<netio::ConnPtr>> DialConn(netio::ConnPtr conn, netio::Addr dst) const;
  // UDP to dst, one datagram per chunk.
  std::shared_ptr<PacketConn> EarlyPacketConn(netio::ConnPtr conn, const netio::Addr& dst) const;
  netio::Task<Result<packet::EnhancePacketConnPtr>> DialPacketConn(netio::ConnPtr conn, netio::Addr dst) const;
  // UDP through XUDP: the multiplexing command with datagrams in frames that name their
  // destinations; dst is the first datagram's destination.
  packet::EnhancePacketConnPtr EarlyXUDPConn(netio::ConnPtr conn, const netio::Addr& dst, GlobalID id) const;
  netio::Task<Result<packet::EnhancePacketConnPtr>> DialXUDPConn(netio::ConnPtr conn, netio::Addr dst,
                                                                 GlobalID id) const;

  // A request of any command, deferred: the header goes out with the first write, or with
  // Conn::SendRequest. For the multiplexing command dst is not sent.
  std::shared_ptr<Conn> Request(netio::ConnPtr conn, uint8_t command, const netio::Addr& dst) const;

  const User& user() const { return user_; }
  Security security() const { return security_; }
  uint8_t Options(uint8_t command) const;

 private:
  Client(User user, Security security, bool zero, int alter_id, ClientOptions options)
      : user_(std::move(user)), security_(security), zero_(zero), alter_id_(alter_id), options_(std::move(options)) {}

  User user_;
  Security security_;
  bool zero_;
  int alter_id_;
  ClientOptions options_;
};

}  // namespace zelk::vmess::codec
