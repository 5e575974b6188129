// Decoding a command from a buffered stream with a decoder of bytes at hand (either version's):
// the decoder runs on what is buffered and, while it wants more, the reader waits for that much.
#pragma once

#include "kernel/common/net/buffered.h"
#include "kernel/transport/tuic/v5/byte_reader.h"

namespace zelk::tuic::v5 {

// Decodes from the buffered bytes; while the decoder wants more than is buffered, waits for
// that many. Every retry asks for more than the last, so this ends.
template <class T, class Decode>
netio::Task<Result<T>> DecodeBuffered(net::BufferedReader& r, Decode decode) {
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

}  // namespace zelk::tuic::v5
