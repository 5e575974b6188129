// The Snell readers over hostile input. Byte 0: bits 0-1 pick the reader, the rest the size of
// the reads (1..64 bytes, or whole frames at 0x3F).
// 0, version 4 frames: the rest is a script that builds the peer's stream under a known key:
// 'F' records (op % 4 == 0) are a 2-byte padding length, a 2-byte payload length (both as
// given, also over the limit) and up to that many payload bytes, sealed and interleaved
// properly; 'R' (1) a count and as many raw bytes; 'X' (2) flips a bit of the last byte
// written; 'E' (3) the end-of-request frame. Checked: the reader hands out exactly the payloads
// of the leading intact frames, reports each end-of-request frame among them, and then ends
// with an error.
// 1, reply: the rest is what a server answers; checked: target data after a tunnel reply comes
// through unchanged, anything else ends the first read with an error.
// 2, datagrams: the rest is parsed as a client datagram and read as a server datagram; the
// parts handed out lie inside what was given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/snell/cipher.h"
#include "kernel/transport/snell/snell.h"
#include "kernel/transport/snell/udp.h"

namespace zelk::snell {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;

const std::string kPsk = "fuzz-psk";

std::deque<std::string> Pieces(const std::string& wire) {
  std::deque<std::string> out;
  for (size_t p = 0; p < wire.size(); p += 61) out.push_back(wire.substr(p, 61));
  return out;
}

struct Script {
  std::string wire;
  std::vector<std::string> want;  // payload bytes between end-of-request frames
};

Script Build(std::string_view in) {
  Script s;
  s.wire.assign(16, '\x02');
  s.want.emplace_back();
  auto aead = *V4AEAD(AsBytes(kPsk), AsBytes(s.wire));
  std::array<std::byte, 12> nonce{};
  auto seal = [&](std::string& part) {
    aead->Seal(nonce, std::as_writable_bytes(std::span(part.data(), part.size())));
    shadowaead::IncrementNonce(nonce);
  };
  bool intact = true;
  size_t last_len = 0;  // payload bytes the frame at the wire's end added to want
  bool last_marker = false, flipped = false;
  // The wire's last byte is padding: the interleaving moved it behind the sealed payload, and
  // padding is not authenticated.
  bool tail_is_padding = false;
  size_t pos = 0;
  while (pos < in.size()) {
    uint8_t op = uint8_t(in[pos++]);
    if (op % 4 == 0 || op % 4 == 3) {
      size_t p = 0, l = 0;
      std::string_view payload;
      if (op % 4 == 0) {
        if (in.size() - pos < 4) break;
        p = size_t(uint8_t(in[pos])) << 8 | uint8_t(in[pos + 1]);
        l = size_t(uint8_t(in[pos + 2])) << 8 | uint8_t(in[pos + 3]);
        pos += 4;
        payload = in.substr(pos, std::min(l, in.size() - pos));
        pos += payload.size();
      }
      std::string header = {4, 0, 0, char(p >> 8), char(p), char(l >> 8), char(l)};
      header.resize(23);
      seal(header);
      s.wire += header;
      bool valid = (l == 0 && p == 0) || (l > 0 && l <= 16383 && p <= 16383);
      tail_is_padding = false;
      if (l > 0 && valid) {
        std::string sealed(payload);
        sealed.resize(payload.size() + 16);
        seal(sealed);
        if (payload.size() < l) sealed.resize(payload.size());  // a truncated frame
        std::string pad(p, '\x5a');
        for (size_t j = 0; j < std::min(p, sealed.size()); j += 2) std::swap(pad[j], sealed[j]);
        s.wire += pad + sealed;
        size_t last = sealed.size() - 1;
        tail_is_padding = !sealed.empty() && last % 2 == 0 && last < p;
      }
      flipped = false;
      last_len = 0;
      last_marker = false;
      if (!intact) continue;
      if (!valid || payload.size() < l) {
        intact = false;
      } else if (l == 0) {
        s.want.emplace_back();
        last_marker = true;
      } else {
        s.want.back().append(payload);
        last_len = l;
      }
    } else if (op % 4 == 1) {
      if (pos >= in.size()) break;
      size_t count = uint8_t(in[pos++]);
      size_t n = std::min(count, in.size() - pos);
      s.wire.append(in.data() + pos, n);
      pos += n;
      if (n) {
        tail_is_padding = false;
        intact = false;
        flipped = false;
        last_len = 0;
        last_marker = false;
      }
    } else if (s.wire.size() > 16 && !flipped) {
      // The frame at the wire's end is forged now and no longer counts (unless the byte was
      // its padding).
      flipped = true;
      s.wire.back() ^= 0x20;
      if (tail_is_padding) continue;
      if (intact) {
        if (last_marker) s.want.pop_back();
        s.want.back().resize(s.want.back().size() - last_len);
      }
      last_len = 0;
      last_marker = false;
      intact = false;
    }
  }
  return s;
}

void Frames(size_t read_size, std::string_view in) {
  Script s = Build(in);
  auto conn = std::make_shared<V4Conn>(std::make_shared<ScriptConn>(Pieces(s.wire)), AsBytes(kPsk));
  std::vector<std::string> got(1);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(read_size);
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) {
        if (!shadowaead::IsZeroChunk(n.error())) break;
        got.emplace_back();
        continue;
      }
      ZELK_FUZZ_CHECK(*n > 0 && *n <= b.size(), "a read hands out bytes within the buffer");
      got.back() += AsString(std::span(b).first(*n));
    }
  });
  ZELK_FUZZ_CHECK(got == s.want, "exactly the intact frames are handed out");
}

void Reply(size_t read_size, std::string_view in) {
  auto s = std::make_shared<Snell>(std::make_shared<ScriptConn>(Pieces(std::string(in))), false);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(read_size);
    auto n = co_await s->Read(b);
    bool tunnel = !in.empty() && in[0] == '\0';
    if (tunnel && in.size() > 1) {
      ZELK_FUZZ_CHECK(n.has_value(), "data after a tunnel reply is read");
      ZELK_FUZZ_CHECK(AsString(std::span(b).first(*n)) == in.substr(1, *n), "target data comes through");
    } else {
      ZELK_FUZZ_CHECK(!n.has_value(), "no target data without a tunnel reply");
    }
  });
}

void Datagrams(size_t read_size, std::string_view in) {
  auto bytes = AsBytes(in);
  if (auto req = ParseUDPRequest(bytes)) {
    ZELK_FUZZ_CHECK(
        req->payload.data() >= bytes.data() && req->payload.data() + req->payload.size() == bytes.data() + bytes.size(),
        "the payload is the packet's tail");
    ZELK_FUZZ_CHECK(req->host.empty() != !req->ip.has_value(), "a domain or an IP target");
  }
  ScriptConn r(in.empty() ? std::deque<std::string>{} : std::deque<std::string>{std::string(in)});
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> p(read_size);
    auto res = co_await ReadPacket(r, p);
    if (res) {
      size_t header = in[0] == '\x04' ? 7 : 19;
      size_t read = std::min(in.size(), kUDPReadBufferSize);  // one read of one datagram
      ZELK_FUZZ_CHECK(res->n == std::min(read - header, p.size()), "the payload is cut to the room");
      ZELK_FUZZ_CHECK(AsString(std::span(p).first(res->n)) == in.substr(header, res->n), "payload bytes unchanged");
    }
  });
}

}  // namespace
}  // namespace zelk::snell

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t r = size_t(data[0] >> 2);
  size_t read_size = r >= 0x3F ? 17000 : r + 1;
  switch (data[0] & 3) {
    case 0:
      zelk::snell::Frames(read_size, in);
      break;
    case 1:
      zelk::snell::Reply(read_size, in);
      break;
    default:
      zelk::snell::Datagrams(read_size, in);
      break;
  }
  return 0;
}
