/*
 * Runs the server side as a loop that reads a request header, acts on its command, and then either
 * finishes or goes round for the next header. A connect dials the target first and answers second,
 * so the reply byte already tells the client whether the dial worked. Command 5 alone returns to
 * the top of the loop, and only once the client's half has been read up to its zero-length chunk,
 * because the next header follows on the same stream. The two relay directions share both
 * connections and report through results; closing a connection is how one stops the other.
 */
#include "kernel/transport/snell/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/net/relay.h"
#include "kernel/common/netio/copy.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::snell {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr uint8_t kErrorCodeDial = 1;

// Client to target until the client's end-of-request chunk (true), which half-closes the
// target, or the end of the client's stream (false: the client is gone).
netio::Task<Result<bool>> ClientToTarget(SnellPtr snell, netio::ConnPtr target) {
  std::vector<std::byte> buf(shadowaead::kChunkBufferSize);
  for (;;) {
    auto n = co_await snell->Read(buf);
    if (!n) {
      // The end-of-request chunk arrives as an error from Read, so it has to be told apart before
      // the real failures below, which close the target.
      if (shadowaead::IsZeroChunk(n.error())) {
        netio::CloseWriteOrClose(target);
        // The client stream now stands just behind the marker, where the next header begins.
        co_return true;
      }
      (void)target->Close();
      // The close above also ends a read that TargetToClient has pending on the target; Serve
      // waits for both directions and would otherwise wait on a silent target.
      if (n.error().Kind() == ErrorKind::kEof) co_return false;
      co_return Fail(n.error());
    }
    if (auto w = co_await target->Write(std::span(buf).first(*n)); !w) {
      (void)snell->Close();
      co_return Fail(w.error());
    }
  }
}

// Target to client until the target's end of stream, answered with the end-of-request chunk.
netio::Task<Result<void>> TargetToClient(SnellPtr snell, netio::ConnPtr target) {
  std::vector<std::byte> buf(shadowaead::kChunkBufferSize);
  for (;;) {
    auto n = co_await target->Read(buf);
    if (!n) {
      // End of stream is the target's normal finish and leaves the client open, since
      // ClientToTarget may still be reading the client's half. Other errors close it, which ends
      // that read.
      if (n.error().Kind() != ErrorKind::kEof) {
        (void)snell->Close();
        co_return Fail(n.error());
      }
      auto w = co_await snell->Stream()->Write({});
      if (!w) co_return Fail(w.error());
      co_return Result<void>{};
    }
    if (auto w = co_await snell->Write(std::span(buf).first(*n)); !w) {
      (void)target->Close();
      co_return Fail(w.error());
    }
  }
}

}  // namespace

netio::Task<Result<Request>> ReadRequest(netio::Conn& c) {
  // Sized for the longest read: a host of up to 255 bytes, its length being one byte, plus 2 port
  // bytes.
  std::array<std::byte, 257> b;
  if (auto r = co_await netio::ReadFull(c, std::span(b).first(2)); !r) co_return Fail(r.error());
  if (uint8_t(b[0]) != kProtocolVersion) co_return Failf("snell invalid protocol version: {}", uint8_t(b[0]));
  Request req;
  req.command = uint8_t(b[1]);
  // A ping carries no client ID, so a further read here would wait for bytes that belong to no
  // header.
  if (req.command == kCommandPing) co_return req;
  if (auto r = co_await netio::ReadFull(c, std::span(b).first(1)); !r) co_return Fail(r.error());
  // Copied out before the next read, which overwrites the buffer from its start. A length of 0
  // gives an empty ID.
  const size_t id_len = size_t(b[0]);
  if (auto r = co_await netio::ReadFull(c, std::span(b).first(id_len)); !r) co_return Fail(r.error());
  req.client_id.assign(reinterpret_cast<const char*>(b.data()), id_len);
  if (req.command == kCommandUDP) co_return req;
  if (req.command != kCommandConnect && req.command != kCommandConnectV2) {
    co_return Failf("snell unknown command: {}", req.command);
  }
  if (auto r = co_await netio::ReadFull(c, std::span(b).first(1)); !r) co_return Fail(r.error());
  const size_t host_len = size_t(b[0]);
  if (host_len == 0) co_return Fail(Error("snell connect host is empty"));
  if (auto r = co_await netio::ReadFull(c, std::span(b).first(host_len + 2)); !r) co_return Fail(r.error());
  req.host.assign(reinterpret_cast<const char*>(b.data()), host_len);
  // High byte first: 0x01 and 0xBB give 1 * 256 + 187 = 443.
  req.port = uint16_t(uint8_t(b[host_len]) << 8 | uint8_t(b[host_len + 1]));
  co_return req;
}

netio::Task<Result<void>> WriteErrorReply(netio::Conn& c, uint8_t code, std::string message) {
  // The length travels in one byte, so a 300-byte message is cut to 255. The cut counts bytes and
  // may split a multi-byte character.
  if (message.size() > 255) message.resize(255);
  std::vector<std::byte> out{std::byte{kReplyError}, std::byte{code}, std::byte(message.size())};
  auto text = std::as_bytes(std::span(message.data(), message.size()));
  out.insert(out.end(), text.begin(), text.end());
  auto w = co_await c.Write(out);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> Serve(SnellPtr snell, ServeHandlers handlers) {
  for (bool first = true;; first = false) {
    auto req = co_await ReadRequest(*snell);
    if (!req) {
      // A stream that ends before its first header is reported as an error; after a completed
      // request the same end is the normal way to finish.
      if (!first && req.error().Kind() == ErrorKind::kEof) co_return Result<void>{};
      co_return Fail(req.error());
    }
    switch (req->command) {
      case kCommandPing: {
        static constexpr std::array<std::byte, 1> kPong{std::byte{kReplyPong}};
        auto w = co_await snell->Write(kPong);
        if (!w) co_return Fail(w.error());
        co_return Result<void>{};
      }
      case kCommandUDP: {
        static constexpr std::array<std::byte, 1> kTunnel{std::byte{kReplyTunnel}};
        // The reply has to precede the handler's first datagram, because the client takes the
        // first byte it reads as the reply.
        if (auto w = co_await snell->Write(kTunnel); !w) co_return Fail(w.error());
        co_return co_await handlers.udp(snell);
      }
      case kCommandConnect:
      case kCommandConnectV2:
        break;
      default:  // ReadRequest refuses other commands
        co_return Fail(Error("command not support"));
    }
    bool reuse = req->command == kCommandConnectV2;
    auto target = co_await handlers.dial(req->host, req->port);
    if (!target) {
      if (auto w = co_await WriteErrorReply(*snell, kErrorCodeDial, target.error().Message()); !w)
        co_return Fail(w.error());
      if (!reuse) co_return Fail(target.error());
      // The client's half of this request may still come; it ends with its marker.
      std::vector<std::byte> sink(shadowaead::kChunkBufferSize);
      // Drops the refused request's data up to the marker. Stopping earlier would make the next
      // ReadRequest parse leftover data as a header.
      for (;;) {
        auto n = co_await snell->Read(sink);
        if (n) continue;
        if (!shadowaead::IsZeroChunk(n.error())) co_return Fail(n.error());
        break;
      }
      // Ends the server's half too, as TargetToClient does after a relay, so the client finds the
      // same marker after an error reply.
      if (auto w = co_await snell->Stream()->Write({}); !w) co_return Fail(w.error());
      continue;
    }
    static constexpr std::array<std::byte, 1> kTunnel{std::byte{kReplyTunnel}};
    if (auto w = co_await snell->Write(kTunnel); !w) {
      (void)(*target)->Close();
      co_return Fail(w.error());
    }
    if (!reuse) {
      co_await net::Relay(snell, *target);
      co_return Result<void>{};
    }
    // Waits for both directions. A failure is a returned value, not an exception, so it does not
    // cancel the other side; the closes inside the two functions do that.
    auto [up, down] = co_await (ClientToTarget(snell, *target) && TargetToClient(snell, *target));
    (void)(*target)->Close();
    if (!up) co_return Fail(up.error());
    // Tested before the result of the other direction, which may have failed merely because the
    // target was closed when the client left.
    if (!*up) co_return Result<void>{};  // the client left instead of ending its half
    if (!down) co_return Fail(down.error());
  }
}

}  // namespace zelk::snell
