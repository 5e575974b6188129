// The Shadowsocks AEAD readers over hostile input. Byte 0: bit 0 picks the packet form, the
// next bits the size of the reads (1..64 bytes, or whole chunks from 0x7E), or at 0xFE the
// relay's shape: ReadBuffer into 32 KiB buffers, the stream arriving in 4 KiB pieces, so that
// the chunks read ahead join the first.
// Stream form: the rest is a script that builds the peer's stream under a known key: 'S'
// records (op % 3 == 0) are a raw 2-byte length (top bits as given) and up to that many
// payload bytes, sealed properly; 'R' records (op % 3 == 1) are a count and as many raw bytes;
// 'F' (op % 3 == 2) flips a bit of the last byte written. Checked: the reader hands out exactly
// the payloads of the leading intact chunks, in order, and then ends with an error.
// Packet form: the rest is a datagram to open, and a plaintext that must survive Pack/Unpack.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadowaead/packet.h"
#include "kernel/transport/shadowsocks/shadowaead/stream.h"

namespace zelk::shadowaead {
namespace {

const CipherPtr& TheCipher() {
  static const CipherPtr c = *AESGCM(std::vector<std::byte>(16, std::byte{0x42}));
  return c;
}

struct Script {
  std::string wire;
  std::string want;  // payloads of the leading intact chunks
};

Script Build(std::string_view in) {
  Script s;
  s.wire.assign(16, '\x01');  // the salt
  auto aead = *TheCipher()->Decrypter(std::as_bytes(std::span(s.wire.data(), 16)));
  std::array<std::byte, 12> nonce{};
  bool intact = true;
  size_t last = 0;  // payload bytes the chunk at the wire's end added to want
  bool flipped = false;
  size_t pos = 0;
  while (pos < in.size()) {
    uint8_t op = uint8_t(in[pos++]);
    if (op % 3 == 0) {
      if (in.size() - pos < 2) break;
      uint16_t v = uint16_t(uint8_t(in[pos]) << 8 | uint8_t(in[pos + 1]));
      pos += 2;
      size_t want_len = v & kPayloadSizeMask;
      size_t have = std::min(want_len, in.size() - pos);
      std::vector<std::byte> chunk(2 + 16 + have + 16);
      chunk[0] = std::byte(v >> 8);
      chunk[1] = std::byte(v & 0xFF);
      aead->Seal(nonce, std::span(chunk).first(18));
      IncrementNonce(nonce);
      std::memcpy(chunk.data() + 18, in.data() + pos, have);
      aead->Seal(nonce, std::span(chunk).subspan(18));
      IncrementNonce(nonce);
      size_t wire_len = want_len == 0 ? 18 : chunk.size();
      s.wire += net::testconn::AsString(std::span(chunk).first(wire_len));
      flipped = false;
      last = 0;
      if (intact && want_len != 0 && have == want_len) {
        s.want.append(in.data() + pos, have);
        last = have;
      } else {
        intact = false;
      }
      pos += have;
    } else if (op % 3 == 1) {
      if (pos >= in.size()) break;
      size_t count = uint8_t(in[pos++]);
      size_t n = std::min(count, in.size() - pos);
      s.wire.append(in.data() + pos, n);
      pos += n;
      if (n) {
        flipped = false;
        intact = false;
        last = 0;
      }
    } else if (s.wire.size() > 16 && !flipped) {
      // The chunk that ended the wire is forged now: its payload is not handed out. (One
      // flip per wire end: a second one would restore the byte.)
      flipped = true;
      s.wire.back() ^= 0x10;
      s.want.resize(s.want.size() - last);
      last = 0;
      intact = false;
    }
  }
  return s;
}

void Stream(size_t read_size, std::string_view in, bool relay) {
  Script s = Build(in);
  std::deque<std::string> chunks;
  const size_t piece = relay ? 4096 : 61;
  for (size_t p = 0; p < s.wire.size(); p += piece) chunks.push_back(s.wire.substr(p, piece));
  auto conn = NewConn(std::make_shared<net::testconn::ScriptConn>(std::move(chunks)), TheCipher());
  std::string got;
  bool ended = false;
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(read_size);
    while (relay) {
      auto buffer = buf::Buffer::New(32768);
      if (!co_await conn->ReadBuffer(buffer)) {
        ended = true;
        co_return;
      }
      ZELK_FUZZ_CHECK(!buffer.IsEmpty(), "a buffer read hands out bytes");
      got += net::testconn::AsString(buffer.Bytes());
    }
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
  ZELK_FUZZ_CHECK(ended, "the stream ends with an error");
  ZELK_FUZZ_CHECK(got == s.want, "exactly the intact chunks are handed out");
}

void Packet(std::string_view in) {
  auto bytes = std::as_bytes(std::span(in.data(), in.size()));
  std::vector<std::byte> copy(bytes.begin(), bytes.end()), dst(in.size() + 64);
  auto opened = Unpack(dst, copy, *TheCipher());
  ZELK_FUZZ_CHECK(!opened, "a datagram not sealed with the key does not open");
  std::vector<std::byte> pkt(in.size() + 64);
  auto packed = Pack(pkt, bytes, *TheCipher());
  ZELK_FUZZ_CHECK(packed.has_value(), "a plaintext packs");
  auto back = Unpack(packed->subspan(16), *packed, *TheCipher());
  ZELK_FUZZ_CHECK(back && back->size() == in.size() && std::equal(back->begin(), back->end(), bytes.begin()),
                  "a packed datagram opens to its plaintext");
}

}  // namespace
}  // namespace zelk::shadowaead

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    zelk::shadowaead::Packet(in);
  } else {
    size_t r = size_t(data[0] >> 1);
    zelk::shadowaead::Stream(r >= 0x3F ? 17000 : r + 1, in, data[0] == 0xFE);
  }
  return 0;
}
