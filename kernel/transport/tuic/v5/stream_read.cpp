#include "kernel/transport/tuic/v5/stream_read.h"

namespace zelk::tuic::v5 {
namespace {

// Decodes from the buffered bytes; while the decoder wants more than is buffered, waits for
// that many. Every retry asks for more than the last, so this ends.
template <class T, class Decode>
netio::Task<Result<T>> Buffered(net::BufferedReader& r, Decode decode) {
  for (;;) {
    ByteReader at_hand(r.BufferedBytes());
    Result<T> v = decode(at_hand);
    if (v || at_hand.Wanted() == 0) {
      if (v) co_await r.Discard(at_hand.Consumed());
      co_return v;
    }
    size_t want = at_hand.Wanted();
    if (want > r.Size()) r.Grow(want);
    auto peek = co_await r.Peek(want);
    if (peek.bytes.size() < want) {
      if (peek.error && peek.error->Kind() != ErrorKind::kEof) co_return Fail(*peek.error);
      ByteReader tail(peek.bytes);
      co_return decode(tail);
    }
  }
}

}  // namespace

netio::Task<Result<CommandHead>> ReadCommandHead(net::BufferedReader& r) {
  return Buffered<CommandHead>(r, [](ByteReader& b) { return ReadCommandHead(b); });
}

netio::Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::BufferedReader& r) {
  return Buffered<Authenticate>(r, [head](ByteReader& b) { return ReadAuthenticateWithHead(head, b); });
}

netio::Task<Result<Connect>> ReadConnectWithHead(CommandHead head, net::BufferedReader& r) {
  return Buffered<Connect>(r, [head](ByteReader& b) { return ReadConnectWithHead(head, b); });
}

netio::Task<Result<Packet>> ReadPacketWithHead(CommandHead head, net::BufferedReader& r) {
  return Buffered<Packet>(r, [head](ByteReader& b) { return ReadPacketWithHead(head, b); });
}

netio::Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, net::BufferedReader& r) {
  return Buffered<Dissociate>(r, [head](ByteReader& b) { return ReadDissociateWithHead(head, b); });
}

netio::Task<Result<Connect>> ReadConnect(net::BufferedReader& r) {
  return Buffered<Connect>(r, [](ByteReader& b) { return v5::ReadConnect(b); });
}

netio::Task<Result<Packet>> ReadPacket(net::BufferedReader& r) {
  return Buffered<Packet>(r, [](ByteReader& b) { return v5::ReadPacket(b); });
}

}  // namespace zelk::tuic::v5
