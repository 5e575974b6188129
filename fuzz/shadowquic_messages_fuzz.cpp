// What a ShadowQUIC peer writes on a stream, read by our readers. Byte 0 picks the reader
// (low three bits: a UDP control message, a Brutal negotiation frame, a stream request's command
// and address, a packet stream's ID and first packet, a client's first datagram as the JLS
// gate gathers them) and the size of the stream's pieces. Checked: what a reader accepts encodes
// back to exactly the bytes it took, and the bytes behind it stay on the stream; a hello found
// gathered from datagrams is one whole ClientHello message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/pieces.h"
#include "kernel/transport/shadowquic/initial_hello.h"
#include "kernel/transport/shadowquic/protocol.h"

namespace zelk::shadowquic {
namespace {

std::string_view View(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void Check(std::string_view in, std::string_view rest, const Bytes& encoded) {
  ZELK_FUZZ_CHECK(encoded.size() + rest.size() == in.size(), "the reader took what it encodes to");
  ZELK_FUZZ_CHECK(in.substr(0, encoded.size()) == View(encoded), "the taken bytes encode back the same");
}

struct Request {
  uint8_t command = 0;
  socks5::Addr addr;
};

struct PacketHead {
  uint16_t id = 0;
  Bytes payload;
};

void Run(uint8_t pick, size_t piece, std::string_view in) {
  switch (pick & 7) {
    case 4: {
      // The input as datagrams of the piece size times 64, gathered until the hello is whole.
      InitialHello gathered;
      const std::span<const uint8_t> all{reinterpret_cast<const uint8_t*>(in.data()), in.size()};
      for (size_t at = 0; at < all.size(); at += piece * 64) {
        const auto datagram = all.subspan(at, std::min(piece * 64, all.size() - at));
        if (gathered.Add(datagram) != InitialHello::Step::kWhole) continue;
        const auto& hello = gathered.Hello();
        ZELK_FUZZ_CHECK(hello.size() >= 4 && hello[0] == 1, "a ClientHello message");
        const size_t length = size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3];
        ZELK_FUZZ_CHECK(hello.size() == 4 + length, "the message is as long as it says");
        break;
      }
      break;
    }
    case 0: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadUDPControl(c); });
      if (got) Check(in, rest, *EncodeUDPControl(got->addr, got->id));
      break;
    }
    case 1: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadBrutalFrame(c); });
      if (!got) break;
      const size_t length = size_t(uint8_t(in[2])) << 8 | uint8_t(in[3]);
      ZELK_FUZZ_CHECK(length >= 8 && length <= 64, "a frame's length is within 8 to 64");
      ZELK_FUZZ_CHECK(rest.size() + 4 + length == in.size(), "a frame takes its head and its length");
      const Bytes again = EncodeBrutalResponse(got->rate, got->flags);
      ZELK_FUZZ_CHECK(in.substr(0, 2) == View(again).substr(0, 2) && in.substr(4, 8) == View(again).substr(4, 8),
                      "version, flags and rate encode back the same");
      break;
    }
    case 2: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) -> netio::Task<Result<Request>> {
        auto command = co_await ReadByte(c);
        if (!command) co_return Fail(command.error());
        auto addr = co_await ReadAddr(c);
        if (!addr) co_return Fail(addr.error());
        co_return Request{*command, std::move(*addr)};
      });
      if (got) Check(in, rest, *EncodeRequest(got->command, got->addr));
      break;
    }
    case 3: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) -> netio::Task<Result<PacketHead>> {
        auto id = co_await ReadUint16(c);
        if (!id) co_return Fail(id.error());
        auto length = co_await ReadUint16(c);
        if (!length) co_return Fail(length.error());
        Bytes payload(*length);
        if (auto r = co_await netio::ReadFull(c, payload); !r) co_return Fail(r.error());
        co_return PacketHead{*id, std::move(payload)};
      });
      if (!got) break;
      Bytes encoded = EncodeUint16(got->id);
      const Bytes framed = *EncodePacketStreamPayload(got->payload);
      encoded.insert(encoded.end(), framed.begin(), framed.end());
      Check(in, rest, encoded);
      break;
    }
    default:
      break;
  }
}

}  // namespace
}  // namespace zelk::shadowquic

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zelk::shadowquic::Run(data[0], size_t(data[0] >> 2) % 31 + 1,
                        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
