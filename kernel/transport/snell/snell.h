// One Snell connection over its encrypted stream (the AEAD chunk stream for versions 1 to 3,
// V4Conn from version 4). The client sends one request header; the server answers one reply
// byte before target data (0 tunnel, 1 pong, 2 error with a code and a message). On a reused
// connection each side ends its half of a request with the zero-length chunk, and the next
// request starts with a new header and a new reply byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/snell/v4conn.h"

namespace zelk::snell {

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr uint8_t kCommandPing = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;  // the connection is reused afterwards
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyPong = 1;
inline constexpr uint8_t kReplyError = 2;

class Snell final : public net::WrappedConn, public PacketFrameWriter {
 public:
  // stream: the encrypted stream; reply: no reply byte is to be read (the server side).
  Snell(netio::ConnPtr stream, bool reply) : WrappedConn(std::move(stream)), reply_(reply) {}

  // Reads the reply byte first, once per request.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  // An empty p is the end-of-request chunk.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  // One frame on a version 4 stream, an ordinary write otherwise.
  netio::Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> p) override;
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }

  // "server reported code: %d, message: %s" for an error reply, "command not support" for a
  // byte other than 0 and 2; the byte counts as consumed either way.
  netio::Task<Result<void>> ReadReply();
  // The next request reads a reply byte again.
  void ClearReply() { reply_ = false; }
  const netio::ConnPtr& Stream() const { return conn_; }

 private:
  bool reply_;
};

using SnellPtr = std::shared_ptr<Snell>;

// The stream of a version: V4Conn above 3, the chunk stream with the version's cipher below.
netio::ConnPtr NewStream(netio::ConnPtr conn, std::span<const std::byte> psk, int version, V4Options options = {});
SnellPtr ServerStreamConn(netio::ConnPtr conn, std::span<const std::byte> psk, int version);
SnellPtr ClientStreamConn(netio::ConnPtr conn, std::span<const std::byte> psk, int version, V4Options options = {});

// The TCP request header, written with one write: command 5 for version 2 or with reuse,
// 1 otherwise. A host longer than 255 bytes fails before anything is written.
netio::Task<Result<void>> WriteHeaderWithReuse(netio::Conn& conn, std::string host, uint16_t port, int version,
                                               bool reuse);
netio::Task<Result<void>> WriteHeader(netio::Conn& conn, std::string host, uint16_t port, int version);
// The UDP request (1, 6, 0); "unsupport UDP version" below version 3.
netio::Task<Result<void>> WriteUDPHeader(netio::Conn& conn, int version);
// Sends the end-of-request chunk; a Snell connection then reads a reply byte again.
netio::Task<Result<void>> HalfClose(netio::Conn& conn);

}  // namespace zelk::snell
