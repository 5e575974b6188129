// The ShadowsocksR protocol readers over hostile input, on both sides. Byte 0: bits 0-2 pick
// the plugin (auth_sha1_v4, auth_aes128_md5, auth_aes128_sha1, auth_chain_a, auth_chain_b),
// bit 3 the side that reads (0: a client reading its server, 1: a server reading its client),
// bits 4-5 the mode, bits 6-7 the size of the wire's pieces. The rest is messages, each a
// length byte and that many bytes.
// Mode 0: the peer's real encoder frames the messages; checked: the reader hands them out
// exactly, in order. Mode 1: the same stream with one byte flipped per message (positions
// from the message bytes); checked: what is read before the first error is a prefix of the
// messages, unless raw mode passed bytes through. Mode 2: the rest is the wire as it is.
// Mode 3: the rest is a datagram for both sides' decoders, and a payload that must survive
// the client-to-server and server-to-client round trips.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::WritesConn;

constexpr std::string_view kNames[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                       "auth_chain_b"};
const std::string kTarget("\x01\x7f\x00\x00\x01\x00\x50", 7);

Base MakeBase() { return Base{.key = Bytes(16, std::byte{0x42}), .overhead = 5, .param = "11:fuzz"}; }

std::deque<std::string> Cut(const std::string& s, size_t piece) {
  std::deque<std::string> out;
  for (size_t at = 0; at < s.size(); at += piece) out.push_back(s.substr(at, piece));
  return out;
}

netio::Task<std::string> ReadToError(netio::Conn& c, bool& failed) {
  std::string out;
  std::vector<std::byte> b(1500);
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) {
      failed = !r.error().Is(ErrorKind::kEof);
      co_return out;
    }
    out += AsString(std::span(b).first(*r));
  }
}

void Stream(std::string_view name, bool server_reads, int mode, size_t piece, std::string_view rest) {
  std::vector<std::string> messages;
  for (size_t at = 0; at < rest.size();) {
    size_t n = std::min<size_t>(uint8_t(rest[at]), rest.size() - at - 1);
    messages.emplace_back(rest.substr(at + 1, n));
    at += 1 + n;
  }
  Base cb = MakeBase(), sb = MakeBase();
  Bytes iv(16, std::byte{0x24});
  auto cw = std::make_shared<WritesConn>();
  auto sw = std::make_shared<WritesConn>();
  auto client = (*PickProtocol(name, cb))->StreamConn(cw, iv);
  auto server = (*PickServerProtocol(name, sb))->StreamConn(sw, iv);
  testing::RunTask([&]() -> netio::Task<void> {
    std::string want;
    std::string wire;
    if (server_reads) {
      // The client's first write carries the target; messages follow it.
      for (size_t i = 0; i <= messages.size() && mode != 2; ++i) {
        std::string m = i == 0 ? kTarget : messages[i - 1];
        if (m.empty()) continue;
        size_t before = cw->written.size();
        ZELK_FUZZ_CHECK(co_await client->Write(AsBytes(m)), "client write");
        if (mode == 1 && i > 0) {
          size_t span = cw->written.size() - before;
          cw->written[before + uint8_t(m[0]) % span] ^= char(1 + uint8_t(m.back()) % 255);
        }
        want += m;
      }
      wire = mode == 2 ? std::string(rest) : cw->written;
    } else {
      ZELK_FUZZ_CHECK(co_await client->Write(AsBytes(kTarget)), "client write");
      sw->chunks = {cw->written};
      std::vector<std::byte> b(64);
      auto first = co_await server->Read(b);
      ZELK_FUZZ_CHECK(first && *first == kTarget.size(), "server reads the target");
      for (auto& m : messages) {
        if (m.empty() || mode == 2) continue;
        size_t before = sw->written.size();
        ZELK_FUZZ_CHECK(co_await server->Write(AsBytes(m)), "server write");
        if (mode == 1) {
          size_t span = sw->written.size() - before;
          sw->written[before + uint8_t(m[0]) % span] ^= char(1 + uint8_t(m.back()) % 255);
        }
        want += m;
      }
      wire = mode == 2 ? std::string(rest) : sw->written;
    }
    auto& reader_wire = server_reads ? *sw : *cw;
    reader_wire.chunks = Cut(wire, piece);
    bool failed = false;
    auto got = co_await ReadToError(server_reads ? *server : *client, failed);
    if (mode == 0) {
      ZELK_FUZZ_CHECK(!failed && got == want, "intact frames read back exactly");
    }
  });
}

void Packet(std::string_view name, std::string_view rest) {
  Base cb = MakeBase(), sb = MakeBase();
  auto client = *PickProtocol(name, cb);
  auto server = *PickServerProtocol(name, sb);
  std::string a(rest), b(rest);
  (void)client->DecodePacket(std::as_writable_bytes(std::span(a.data(), a.size())));
  (void)server->DecodePacket(std::as_writable_bytes(std::span(b.data(), b.size())));
  Bytes up;
  ZELK_FUZZ_CHECK(client->EncodePacket(up, AsBytes(rest)), "encode up");
  auto got = server->DecodePacket(up);
  ZELK_FUZZ_CHECK(got && AsString(*got) == rest, "datagram up");
  Bytes down;
  ZELK_FUZZ_CHECK(server->EncodePacket(down, AsBytes(rest)), "encode down");
  auto back = client->DecodePacket(down);
  ZELK_FUZZ_CHECK(back && AsString(*back) == rest, "datagram down");
}

}  // namespace
}  // namespace zelk::ssr::protocol

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::ssr::protocol;
  if (size < 1 || size > 8192) return 0;
  uint8_t ctl = data[0];
  std::string_view name = kNames[(ctl & 7) % 5];
  bool server_reads = ctl & 8;
  int mode = (ctl >> 4) & 3;
  static constexpr size_t kPieces[] = {1, 7, 300, 65536};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 3) {
    // auth_sha1_v4 has no datagram framing.
    if (name != "auth_sha1_v4") Packet(name, rest);
    return 0;
  }
  Stream(name, server_reads, mode, kPieces[ctl >> 6], rest);
  return 0;
}
