// The VMess client's response reader over hostile input. Byte 0: bits 0-1 the security
// (AES-128-GCM, ChaCha20-Poly1305, none, legacy), bit 2 the alter-id header form, bits 3-5
// chunk masking, global padding, authenticated length, bit 6 full-size chunks (each chunk's
// bytes repeated to 16 KiB, so that a reader's buffer takes some payloads only in part); byte 1
// the size of the reads. The
// rest is a script that builds the server's reply: a valid response header, then records:
// 'C' (op % 3 == 0) a length byte and as many payload bytes sealed as one chunk, 'R'
// (op % 3 == 1) a count and as many raw bytes, 'F' (op % 3 == 2) a bit flipped in the last
// byte (once per end of the wire, never the legacy header's). Checked: what the reader hands
// out starts with the payloads of the leading intact chunks, is exactly them when chunks are
// sealed without global padding, and the reply ends with an error.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/client.h"

namespace zelk::vmess::codec {
namespace {

RequestHeader FuzzHeader(uint8_t mode) {
  RequestHeader h;
  for (size_t i = 0; i < 16; ++i) {
    h.body_iv[i] = std::byte(i + 1);
    h.body_key[i] = std::byte(0x80 + i);
  }
  h.response_auth = 0x5A;
  const Security sec[] = {Security::kAes128Gcm, Security::kChacha20Poly1305, Security::kNone, Security::kLegacy};
  h.security = sec[mode & 3];
  h.option = OptionChunkStream;
  if (mode & 0x08) h.option |= OptionChunkMasking;
  if ((mode & 0x18) == 0x18) h.option |= OptionGlobalPadding;
  if (mode & 0x20) h.option |= OptionAuthenticatedLength;
  h.dst = netio::Addr::FromFqdn("tcp", "example.org", 80);
  return h;
}

void Run(uint8_t mode, size_t read_size, std::string_view in) {
  RequestHeader h = FuzzHeader(mode);
  bool aead = (mode & 4) == 0;
  const bool large = (mode & 0x40) != 0;
  auto keys = ResponseKeysFor(h, aead);
  BodyParams params{h.security, h.option, keys.key, keys.iv, false};
  ChunkCodec sealer(params, true);
  std::string wire;
  std::vector<std::byte> head{std::byte{0x5A}, std::byte{0}, std::byte{0}, std::byte{0}};
  if (aead) {
    head = SealAEADResponse(keys, head);
  } else if (h.security == Security::kLegacy) {
    sealer.SealRaw(head);
  } else {
    CfbStream(keys.key, keys.iv, true).Apply(head);
  }
  wire += net::testconn::AsString(head);
  std::string want;
  bool intact = true;
  size_t last = 0;
  size_t pos = 0;
  size_t flipped_end = 0;  // the wire's size at the last flip
  while (pos < in.size()) {
    uint8_t op = uint8_t(in[pos++]);
    if (op % 3 == 0) {
      if (pos >= in.size()) break;
      size_t count = uint8_t(in[pos++]);
      size_t n = std::min(count, in.size() - pos);
      if (n == 0) continue;  // an empty chunk would end the body
      std::string payload(in.data() + pos, n);
      while (large && payload.size() < kMaxChunkPayload) payload.append(in.data() + pos, n);
      if (large) payload.resize(kMaxChunkPayload);
      std::vector<std::byte> frame(sealer.Front() + payload.size() + sealer.MaxRear());
      std::memcpy(frame.data() + sealer.Front(), payload.data(), payload.size());
      size_t len = sealer.Seal(frame, payload.size());
      wire += net::testconn::AsString(std::span(frame).first(len));
      if (intact) want += payload;
      last = intact ? payload.size() : 0;
      pos += n;
    } else if (op % 3 == 1) {
      if (pos >= in.size()) break;
      size_t count = uint8_t(in[pos++]);
      size_t n = std::min(count, in.size() - pos);
      wire.append(in.data() + pos, n);
      pos += n;
      if (n) intact = false, last = 0;
    } else if (wire.size() != flipped_end && (aead || wire.size() > head.size())) {
      // A second flip of the same byte would restore it: flip each end of the wire once. The
      // legacy response header is not authenticated, and its last byte (the command length)
      // means nothing without a command: no flip there.
      wire.back() ^= 0x01;
      flipped_end = wire.size();
      if (intact) want.resize(want.size() - last);
      last = 0;
      intact = false;
    }
  }
  std::deque<std::string> pieces;
  const size_t piece = large ? 4093 : 53;
  for (size_t p = 0; p < wire.size(); p += piece) pieces.push_back(wire.substr(p, piece));
  auto conn = std::make_shared<Conn>(std::make_shared<net::testconn::ScriptConn>(std::move(pieces)),
                                     std::vector<std::byte>{}, h, aead);
  std::string got;
  bool ended = false;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(read_size);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) {
        ended = true;
        break;
      }
      ZELK_FUZZ_CHECK(*n > 0 && *n <= b.size(), "a read hands out bytes within the buffer");
      got += net::testconn::AsString(std::span(b).first(*n));
    }
  });
  ZELK_FUZZ_CHECK(ended, "the reply ends with an error");
  bool sealed = h.security == Security::kAes128Gcm || h.security == Security::kChacha20Poly1305;
  ZELK_FUZZ_CHECK(got.compare(0, want.size(), want) == 0 || (!sealed && got.size() < want.size()),
                  "the intact chunks are handed out first");
  // Global padding trails each sealed chunk unauthenticated, so a flip that lands in it leaves
  // the chunk intact: then only the prefix rule above holds.
  const bool padded = (h.option & OptionGlobalPadding) != 0;
  if (sealed && !padded) ZELK_FUZZ_CHECK(got == want, "exactly the intact sealed chunks are handed out");
}

}  // namespace
}  // namespace zelk::vmess::codec

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t read_size = size_t(data[1] % 64) + 1;
  if (data[1] >= 0xF0) read_size = 40000;  // whole chunks into the caller's buffer
  if (data[1] >= 0xE0 && data[1] < 0xF0) read_size = 256 * 1024;  // a copy loop's bulk buffer
  zelk::vmess::codec::Run(data[0], read_size, std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  return 0;
}
