// VLESS encryption over hostile input. Byte 0, bit 0 picks the part under test.
// Record reader (bit 0 clear): bit 1 masks headers as mode "random" does, bits 2-3 start both
// counters that many records before they wrap (so the key update runs), bits 4-7 pick the read
// size. The rest is a script for the peer's stream: 'S' (op % 4 == 0) a record of the given
// length sealed properly, 'R' (1) a count and as many raw bytes, 'F' (2) flips the last byte of
// the record just written, 'T' (3) cuts the record just written short and ends the script.
// Checked: the reader hands out exactly the payloads of the leading intact records, in order,
// and then ends with an error.
// Server handshake (bit 0 set): bits 1-2 pick the server's mode and key chain, bit 3 makes the
// target seal the first length field (the next two bytes) and, when it asks for more, that many
// following bytes as the hello body (a ticket for the length 32), so the fuzzer reaches past
// the authentication. The rest goes to the server raw. Checked: no hello of the fuzzer is ever
// accepted, and the answer to an unknown ticket is 1279 to 2278 bytes that do not start with a
// valid record header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vless/encryption/common_conn.h"
#include "kernel/transport/vless/encryption/keys.h"
#include "kernel/transport/vless/encryption/record.h"
#include "kernel/transport/vless/encryption/server.h"
#include "kernel/transport/vless/encryption/xor_conn.h"

namespace zelk::vless::encryption {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;

const std::vector<std::byte>& UnitedKey() {
  static const std::vector<std::byte> k(96, std::byte{0x42});
  return k;
}

std::shared_ptr<CommonConn> Keyed(netio::ConnPtr inner, bool masked, size_t before_wrap) {
  static const std::array<std::byte, 16> iv{};
  auto c = std::make_shared<CommonConn>(std::move(inner), true);
  c->UnitedKey = UnitedKey();
  c->AEAD = NewAEAD(iv, c->UnitedKey, true);
  c->PeerAEAD = NewAEAD(iv, c->UnitedKey, true);
  NonceBytes start = kMaxNonce;
  start[11] = std::byte(0xFF - before_wrap);
  c->AEAD->Nonce = start;
  c->PeerAEAD->Nonce = start;
  if (masked) c->WrapXor(NewCTR(c->UnitedKey, iv), NewCTR(c->UnitedKey, iv), 0, 0);
  return c;
}

void Records(uint8_t mode, std::string_view in) {
  const bool masked = mode & 2;
  const size_t before_wrap = (mode >> 2) & 3;
  static constexpr size_t kReadSizes[16] = {1,    2,    5,    16,   17,    100,   1000, 4096,
                                            8191, 8192, 8193, 9000, 16384, 17000, 3,    64};
  const size_t read_size = kReadSizes[mode >> 4];

  auto inner = std::make_shared<ScriptConn>();
  auto writer = Keyed(inner, masked, before_wrap);
  std::string want;
  bool intact = true;
  size_t last_start = std::string::npos, last_len = 0;  // the record just written
  size_t pos = 0;
  while (pos < in.size()) {
    uint8_t op = uint8_t(in[pos++]);
    if (op % 4 == 0) {
      if (in.size() - pos < 2) break;
      size_t n = 1 + ((size_t(uint8_t(in[pos])) << 8 | uint8_t(in[pos + 1])) % kMaxPayload);
      pos += 2;
      std::string payload(n, '\0');
      for (size_t i = 0; i < n; ++i) payload[i] = pos + i < in.size() ? in[pos + i] : char(i);
      pos = std::min(in.size(), pos + n);
      last_start = inner->written.size();
      testing::RunTask([&]() -> netio::Task<void> { (void)co_await writer->Write(AsBytes(payload)); });
      if (intact) want += payload;
      last_len = intact ? n : 0;
    } else if (op % 4 == 1) {
      if (pos >= in.size()) break;
      size_t count = uint8_t(in[pos++]);
      size_t n = std::min(count, in.size() - pos);
      inner->written.append(in.data() + pos, n);
      pos += n;
      if (n) intact = false, last_start = std::string::npos, last_len = 0;
    } else if (last_start != std::string::npos) {
      if (op % 4 == 2) {
        inner->written.back() ^= 0x01;
      } else {
        // A cut record ends the script: bytes written after it could complete it again.
        size_t rec = inner->written.size() - last_start;
        inner->written.resize(last_start + (pos < in.size() ? uint8_t(in[pos]) % rec : 0));
        want.resize(want.size() - last_len);
        break;
      }
      want.resize(want.size() - last_len);
      intact = false;
      last_start = std::string::npos;
      last_len = 0;
    }
  }

  std::deque<std::string> chunks;
  for (size_t p = 0; p < inner->written.size(); p += 97) chunks.push_back(inner->written.substr(p, 97));
  auto reader = Keyed(std::make_shared<ScriptConn>(std::move(chunks)), masked, before_wrap);
  std::string got;
  bool ended = false;
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(read_size);
    while (got.size() <= want.size()) {
      auto n = co_await reader->Read(b);
      if (!n) {
        ended = true;
        break;
      }
      ZELK_FUZZ_CHECK(*n > 0 && *n <= b.size(), "a read hands out bytes within the buffer");
      got += AsString(std::span(b).first(*n));
    }
  });
  ZELK_FUZZ_CHECK(ended, "the stream ends with an error");
  ZELK_FUZZ_CHECK(got == want, "exactly the intact records are handed out");
}

const ServerInstancePtr& Server(int which) {
  static const std::string x25519 = EncodeKeyText(std::vector<std::byte>(32, std::byte{0x42}));
  static const std::string mlkem = EncodeKeyText(std::vector<std::byte>(64, std::byte{0x24}));
  static const ServerInstancePtr servers[4] = {
      *NewServer("mlkem768x25519plus.native.600s." + x25519 + ".100-35-35"),
      *NewServer("mlkem768x25519plus.xorpub.600s." + x25519 + ".100-35-35"),
      *NewServer("mlkem768x25519plus.random.300-600s." + x25519 + ".100-35-35"),
      *NewServer("mlkem768x25519plus.xorpub.0." + mlkem + "." + x25519 + ".100-35-35"),
  };
  return servers[which];
}

void Handshake(uint8_t mode, std::string_view in) {
  const auto& server = Server((mode >> 1) & 3);
  std::string hello;
  if ((mode & 8) && in.size() >= 18) {
    const auto& keys = server->Keys();
    std::vector<std::byte> head(16 + keys.relays_length + 18);
    std::memcpy(head.data(), in.data(), 16);
    std::span<const std::byte, 16> iv(head.data(), 16);
    auto chain = BuildRelays(keys, server->XorMode(), iv, std::span(head).subspan(16, keys.relays_length));
    ZELK_FUZZ_CHECK(chain.has_value(), "the fixed chain takes a relay block");
    auto aead = NewAEAD(iv, *chain, true);
    std::byte* p = head.data() + 16 + keys.relays_length;
    std::memcpy(p, in.data() + 16, 2);
    size_t len = size_t(uint8_t(p[0])) << 8 | uint8_t(p[1]);
    aead->Seal(std::span(p, 2), p, {});
    in.remove_prefix(18);
    hello = AsString(head);
    if (len >= 16) {
      // A 0-RTT hello's body is the sealed ticket: 16 bytes sealed into 32.
      std::vector<std::byte> body(len == 32 ? 32 : len);
      size_t n = std::min(body.size() - 16, in.size());
      std::memcpy(body.data(), in.data(), n);
      aead->Seal(std::span(body).first(body.size() - 16), body.data(), {});
      in.remove_prefix(n);
      hello += AsString(body);
    }
  }
  hello += in;
  auto conn = std::make_shared<ScriptConn>(std::deque<std::string>{hello});
  Result<CommonConnPtr> r = Fail(Error(""));
  testing::RunTask([&]() -> netio::Task<void> { r = co_await server->Handshake(conn); });
  ZELK_FUZZ_CHECK(!r, "no hello of the fuzzer is accepted");
  if (r.error().Message() == "expired ticket") {
    auto answer = AsBytes(conn->written);
    ZELK_FUZZ_CHECK(answer.size() >= 1279 && answer.size() < 2279, "the random answer has its length");
    ZELK_FUZZ_CHECK(!DecodeHeaderLength(answer).valid, "the random answer is no record");
  }
}

}  // namespace
}  // namespace zelk::vless::encryption

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    zelk::vless::encryption::Handshake(data[0], in);
  } else {
    zelk::vless::encryption::Records(data[0], in);
  }
  return 0;
}
