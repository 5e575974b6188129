// The TUIC version 5 command readers over arbitrary bytes. Input: byte 0 picks the command the
// reader expects (low three bits: a datagram's Packet, or after a head read from the stream
// Authenticate, Connect, Packet, Dissociate or Heartbeat) and the chunk size a stream delivers
// in (the next bits, 1..32 bytes); the rest is what the peer sent.
// Checked: the reader of bytes at hand and the stream reader agree on the command or the
// error; a command read encodes back to exactly the bytes it was read from (the version byte
// aside, which is written as 5); an error is the type mismatch or an end of input.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/tuic/v5/stream_read.h"

namespace zelk::tuic::v5 {
namespace {

struct Outcome {
  std::string error;               // empty when a command was read
  std::vector<std::byte> encoded;  // the command written back
  size_t consumed = 0;             // bytes the reader at hand took
};

template <class C>
Outcome From(const Result<C>& c, size_t consumed) {
  Outcome o;
  if (!c) {
    o.error = c.error().Message();
    return o;
  }
  if constexpr (std::is_same_v<C, Packet>) {
    ZELK_FUZZ_CHECK(c->WriteTo(o.encoded).has_value(), "a packet read is one that can be written");
  } else {
    c->WriteTo(o.encoded);
  }
  o.consumed = consumed;
  return o;
}

template <class C, class Read>
Outcome AtHand(std::span<const std::byte> in, Read read) {
  ByteReader r(in);
  auto head = ReadCommandHead(r);
  if (!head) return Outcome{head.error().Message()};
  auto c = read(*head, r);
  return From<C>(c, r.Consumed());
}

Outcome ReadAtHand(int which, std::span<const std::byte> in) {
  switch (which) {
    case 0: {
      ByteReader r(in);
      auto p = ReadPacket(r);
      return From<Packet>(p, r.Consumed());
    }
    case 1:
      return AtHand<Authenticate>(in, [](CommandHead h, ByteReader& r) { return ReadAuthenticateWithHead(h, r); });
    case 2:
      return AtHand<Connect>(in, [](CommandHead h, ByteReader& r) { return ReadConnectWithHead(h, r); });
    case 3:
      return AtHand<Packet>(in, [](CommandHead h, ByteReader& r) { return ReadPacketWithHead(h, r); });
    case 4:
      return AtHand<Dissociate>(in, [](CommandHead h, ByteReader& r) { return ReadDissociateWithHead(h, r); });
    default:
      return AtHand<Heartbeat>(in, [](CommandHead h, ByteReader& r) { return ReadHeartbeatWithHead(h, r); });
  }
}

netio::Task<Outcome> ReadStream(int which, net::BufferedReader& r) {
  if (which == 0) co_return From<Packet>(co_await ReadPacket(r), 0);
  auto head = co_await ReadCommandHead(r);
  if (!head) co_return Outcome{head.error().Message()};
  switch (which) {
    case 1:
      co_return From<Authenticate>(co_await ReadAuthenticateWithHead(*head, r), 0);
    case 2:
      co_return From<Connect>(co_await ReadConnectWithHead(*head, r), 0);
    case 3:
      co_return From<Packet>(co_await ReadPacketWithHead(*head, r), 0);
    case 4:
      co_return From<Dissociate>(co_await ReadDissociateWithHead(*head, r), 0);
    default: {
      ByteReader none({});
      co_return From<Heartbeat>(ReadHeartbeatWithHead(*head, none), 0);
    }
  }
}

}  // namespace
}  // namespace zelk::tuic::v5

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::tuic::v5;
  if (size < 1) return 0;
  int which = (data[0] & 7) % 6;
  size_t chunk = size_t(data[0] >> 3) + 1;
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data) + 1, size - 1);

  Outcome at_hand = ReadAtHand(which, in);
  if (at_hand.error.empty()) {
    ZELK_FUZZ_CHECK(at_hand.encoded.size() == at_hand.consumed, "a command encodes to as many bytes as it took");
    ZELK_FUZZ_CHECK(std::equal(at_hand.encoded.begin() + 1, at_hand.encoded.end(), in.begin() + 1),
                    "a command encodes back to the bytes it was read from");
  } else {
    bool known = at_hand.error == "EOF" || at_hand.error == "unexpected EOF" ||
                 at_hand.error.starts_with("error command type: ");
    ZELK_FUZZ_CHECK(known, "a read fails only on a type mismatch or an end of input");
  }

  std::deque<std::string> chunks;
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  for (size_t pos = 0; pos < text.size(); pos += chunk) chunks.emplace_back(text.substr(pos, chunk));
  Outcome streamed;
  zelk::testing::RunTask([&]() -> zelk::netio::Task<void> {
    zelk::net::BufferedReader r(std::make_shared<zelk::net::testconn::ScriptConn>(std::move(chunks)));
    streamed = co_await ReadStream(which, r);
  });
  ZELK_FUZZ_CHECK(streamed.error == at_hand.error, "the stream reader fails as the reader at hand does");
  ZELK_FUZZ_CHECK(streamed.encoded == at_hand.encoded, "the stream reader reads the same command");
  return 0;
}
