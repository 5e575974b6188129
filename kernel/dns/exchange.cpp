/*
 * Packs a query, sends it and reads until a matching reply, an error or the deadline ends the
 * exchange. Datagrams go out bare, while streams carry a two-byte length before each message.
 */
#include "kernel/dns/exchange.h"

#include <chrono>
#include <cstring>

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

constexpr Duration kExchangeTimeout = 5s;
constexpr size_t kUDPReceiveSize = 4096;

Error ErrShortReply() { return Error("dns: short reply", ErrorKind::kUnexpectedEof); }

}  // namespace

Task<Result<Msg>> ExchangeOver(netio::Conn& conn, const Msg& query, bool udp) {
  auto wire = message::Pack(query);
  if (!wire) co_return Fail(wire.error());
  (void)conn.SetDeadline(Clock::now() + kExchangeTimeout);
  if (udp) {
    if (auto w = co_await conn.Write(*wire); !w) co_return Fail(w.error());
    std::vector<std::byte> buf(kUDPReceiveSize);
    // Only a parsed reply with another id repeats the loop. The deadline was set once before the
    // write, so strays do not extend the wait.
    for (;;) {
      auto n = co_await conn.Read(buf);
      if (!n) co_return Fail(n.error());
      auto reply = message::Parse(std::span(buf).first(*n));
      if (!reply) co_return Fail(reply.error());
      // A stray datagram of another exchange is not our answer.
      if (reply->header.id != query.header.id) continue;
      co_return std::move(*reply);
    }
  }
  std::vector<std::byte> framed(wire->size() + 2);
  // The length goes high byte first: 300 bytes give 0x01 0x2C. Pack refuses messages over 65,535
  // bytes, so two bytes suffice.
  framed[0] = static_cast<std::byte>(wire->size() >> 8);
  framed[1] = static_cast<std::byte>(wire->size());
  std::memcpy(framed.data() + 2, wire->data(), wire->size());
  if (auto w = co_await conn.Write(framed); !w) co_return Fail(w.error());
  std::byte prefix[2];
  if (auto r = co_await netio::ReadFull(conn, prefix); !r) co_return Fail(r.error());
  const size_t len = (std::to_integer<size_t>(prefix[0]) << 8) | std::to_integer<size_t>(prefix[1]);
  // A DNS header takes 12 bytes, so a shorter length fails before the body is read.
  if (len < 12) co_return Fail(ErrShortReply());
  std::vector<std::byte> buf(len);
  if (auto r = co_await netio::ReadFull(conn, buf); !r) co_return Fail(r.error());
  auto reply = message::Parse(buf);
  if (!reply) co_return Fail(reply.error());
  if (reply->header.id != query.header.id) co_return Fail(Error("dns: id mismatch"));
  co_return std::move(*reply);
}

}  // namespace zelk::dns
