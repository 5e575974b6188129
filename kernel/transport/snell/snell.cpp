/*
 * Puts a Snell connection on the encrypted stream its version calls for, and writes the client's
 * request headers. On the client side the first read goes through ReadReply, which strips the
 * reply byte or turns an error reply into a failed read; reply_ remembers that this has happened,
 * and the server side starts with it set. HalfClose ends a request and clears the flag, so the
 * next request on a reused connection begins with a header and expects a fresh reply.
 */
#include "kernel/transport/snell/snell.h"

#include "kernel/transport/shadowsocks/shadowaead/stream.h"
#include "kernel/transport/snell/cipher.h"
#include "kernel/transport/snell/pooled_bytes.h"

namespace zelk::snell {

netio::Task<Result<void>> Snell::ReadReply() {
  if (reply_) co_return Result<void>{};
  std::array<std::byte, 256> buf;
  if (auto r = co_await netio::ReadFull(*conn_, std::span(buf).first(1)); !r) co_return Fail(r.error());
  // Set before the byte is judged, so a later read after an error reply does not take another byte
  // for a reply. If reading the byte fails, the flag stays false.
  reply_ = true;
  switch (uint8_t(buf[0])) {
    case kReplyTunnel:
      co_return Result<void>{};
    case kReplyError: {
      if (auto r = co_await netio::ReadFull(*conn_, std::span(buf).first(2)); !r) co_return Fail(r.error());
      // Code and length are copied out because the message is read over them. After the type byte,
      // the bytes 1 and 4 and the text "fail" give code 1 and message "fail".
      int code = int(buf[0]);
      size_t len = size_t(buf[1]);
      if (auto r = co_await netio::ReadFull(*conn_, std::span(buf).first(len)); !r) co_return Fail(r.error());
      co_return Failf("server reported code: {}, message: {}", code,
                      std::string_view(reinterpret_cast<const char*>(buf.data()), len));
    }
    default:
      co_return Fail(Error("command not support"));
  }
}

netio::Task<Result<size_t>> Snell::Read(std::span<std::byte> p) {
  if (auto r = co_await ReadReply(); !r) co_return Fail(r.error());
  co_return co_await conn_->Read(p);
}

netio::Task<Result<void>> Snell::ReadBuffer(buf::Buffer& b) {
  if (auto r = co_await ReadReply(); !r) co_return Fail(r.error());
  co_return co_await conn_->ReadBuffer(b);
}

netio::Task<Result<size_t>> Snell::WritePacketFrame(std::span<const std::byte> p) {
  // Asks the stream object itself whether it can write frames, so the version need not be kept
  // here.
  if (auto* fw = dynamic_cast<PacketFrameWriter*>(conn_.get())) co_return co_await fw->WritePacketFrame(p);
  co_return co_await conn_->Write(p);
}

netio::ConnPtr NewStream(netio::ConnPtr conn, std::span<const std::byte> psk, int version, V4Options options) {
  // The options reach only V4Conn; for versions up to 3 they are dropped.
  if (version > 3) return std::make_shared<V4Conn>(std::move(conn), psk, std::move(options));
  return shadowaead::NewConn(std::move(conn), NewCipher(psk, version));
}

SnellPtr ServerStreamConn(netio::ConnPtr conn, std::span<const std::byte> psk, int version) {
  return std::make_shared<Snell>(NewStream(std::move(conn), psk, version), true);
}

SnellPtr ClientStreamConn(netio::ConnPtr conn, std::span<const std::byte> psk, int version, V4Options options) {
  return std::make_shared<Snell>(NewStream(std::move(conn), psk, version, std::move(options)), false);
}

netio::Task<Result<void>> WriteHeaderWithReuse(netio::Conn& conn, std::string host, uint16_t port, int version,
                                               bool reuse) {
  // The length is sent as one byte, in which 256 would become 0.
  if (host.size() > 255) co_return Fail(Error("snell host name too long"));
  PooledBytes h;
  h.Byte(kProtocolVersion);
  h.Byte(version == 2 || reuse ? kCommandConnectV2 : kCommandConnect);
  h.Byte(0);  // no client ID
  h.Byte(uint8_t(host.size()));
  h.Append(std::as_bytes(std::span(host.data(), host.size())));
  // High byte first, as ReadRequest expects: port 443 goes out as 0x01, 0xBB.
  h.Byte(uint8_t(port >> 8));
  h.Byte(uint8_t(port & 0xFF));
  auto w = co_await conn.Write(h.Bytes());
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> WriteHeader(netio::Conn& conn, std::string host, uint16_t port, int version) {
  co_return co_await WriteHeaderWithReuse(conn, std::move(host), port, version, false);
}

netio::Task<Result<void>> WriteUDPHeader(netio::Conn& conn, int version) {
  if (version < 3) co_return Fail(Error("unsupport UDP version"));
  // The last byte is the length of an empty client ID, which ReadRequest reads before it returns a
  // UDP request.
  static constexpr std::array<std::byte, 3> kHeader{std::byte{kProtocolVersion}, std::byte{kCommandUDP}, std::byte{0}};
  auto w = co_await conn.Write(kHeader);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> HalfClose(netio::Conn& conn) {
  auto w = co_await conn.Write({});
  if (!w) co_return Fail(w.error());
  // Done only once the marker has been written. The cast looks at the object passed in, so the
  // Snell itself must be given for its flag to be cleared.
  if (auto* s = dynamic_cast<Snell*>(&conn)) s->ClearReply();
  co_return Result<void>{};
}

}  // namespace zelk::snell
