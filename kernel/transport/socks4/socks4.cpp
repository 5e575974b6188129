/*
 * Answers one SOCKS4 or 4a request on a connection: it reads the fixed 8-byte head, then the
 * 0-terminated user id, then, for a marker address, a 0-terminated host name, and writes a single
 * 8-byte reply. The result is filled step by step, so a failed handshake still carries what was
 * read before the failure. Reads stop at the end of the request, which leaves the client's
 * tunnelled data in the connection.
 */
#include "kernel/transport/socks4/socks4.h"

#include <array>

#include <boost/asio/ip/address_v4.hpp>

#include "kernel/common/netio/addr.h"

namespace zelk::socks4 {

namespace {

constexpr uint8_t kVersion = 4;
constexpr uint8_t kGranted = 90;
constexpr uint8_t kRejected = 93;
constexpr size_t kMaxField = 256;

// A 0-terminated field of at most 256 bytes, one byte per read.
netio::Task<Result<std::string>> readUntilNull(netio::Conn& r) {
  std::string out;
  for (;;) {
    std::byte b{};
    if (auto rd = co_await netio::ReadFull(r, std::span(&b, 1)); !rd) co_return Fail(rd.error());
    if (b == std::byte{0}) co_return out;
    // Tested after the terminator, so 256 bytes and a 0 pass, while a 257th non-zero byte fails.
    if (out.size() >= kMaxField) co_return Fail(ErrDataTooLong());
    out.push_back(static_cast<char>(b));
  }
}

}  // namespace

zelk::Error ErrVersionMismatched() { return zelk::Error("version code mismatched"); }
zelk::Error ErrCommandNotSupported() { return zelk::Error("command not supported"); }
zelk::Error ErrRequestIdentdMismatched() {
  return zelk::Error("request rejected because the client program and identd report different user-ids");
}
zelk::Error ErrDataTooLong() { return zelk::Error("readUntilNull: data too long"); }

bool isReservedIP(const uint8_t ip[4]) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

netio::Task<ServerHandshakeResult> ServerHandshake(netio::ConnPtr conn, auth::AuthenticatorPtr authenticator) {
  ServerHandshakeResult out;
  std::array<uint8_t, 8> req{};
  if (auto r = co_await netio::ReadFull(*conn, std::as_writable_bytes(std::span(req))); !r) {
    out.err = r.error();
    co_return out;
  }
  if (req[0] != kVersion) {
    out.err = ErrVersionMismatched();
    co_return out;
  }
  // Stored before the check, so the caller also learns which command was refused.
  out.command = req[1];
  if (req[1] != kCmdConnect) {
    out.err = ErrCommandNotSupported();
    co_return out;
  }
  auto user = co_await readUntilNull(*conn);
  if (!user) {
    out.err = user.error();
    co_return out;
  }
  out.user = std::move(*user);
  // Points into req, which must stay unchanged until the reply has echoed these four bytes.
  const uint8_t* ip = req.data() + 4;
  std::string host;
  if (isReservedIP(ip)) {
    auto h = co_await readUntilNull(*conn);
    if (!h) {
      out.err = h.error();
      co_return out;
    }
    host = std::move(*h);
  }
  if (host.empty()) {
    boost::asio::ip::address_v4::bytes_type b{ip[0], ip[1], ip[2], ip[3]};
    host = boost::asio::ip::address_v4(b).to_string();
  }
  // Big-endian: the bytes 1 and 0xBB give 256 + 187 = 443.
  uint16_t port = static_cast<uint16_t>((uint16_t{req[2]} << 8) | req[3]);
  out.addr = netio::JoinHostPort(host, port);

  bool granted = !authenticator || authenticator->Verify(out.user, "");
  std::array<uint8_t, 8> reply{0, granted ? kGranted : kRejected, req[2], req[3], ip[0], ip[1], ip[2], ip[3]};
  auto w = co_await conn->Write(std::as_bytes(std::span(reply)));
  // A refusal outranks a failed write, whose error is reported only for a granted request.
  if (!granted) {
    out.err = ErrRequestIdentdMismatched();
  } else if (!w) {
    out.err = w.error();
  }
  co_return out;
}

}  // namespace zelk::socks4
