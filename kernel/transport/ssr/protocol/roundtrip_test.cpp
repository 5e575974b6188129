// Each plugin's client against its server: a first write of target and payload, an answer,
// and the stream cut into pieces at arbitrary points.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::WritesConn;

// "origin" is left out: it checks no key, so the wrong-key test below could not hold for it.
const std::vector<std::string> kAuthNames = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                             "auth_chain_b"};

std::string RoundTripTarget() { return std::string("\x01\x7f\x00\x00\x01\x00\x50", 7); }

// Since 31 is odd, 256 neighbouring positions all hold different values, so lost, doubled or
// swapped bytes show up in a comparison. Seed 1 starts 1, 32, 63; other seeds keep the texts of
// one exchange apart.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + size_t(seed)) & 0xFF);
  return s;
}

// The last piece may be shorter: 10 bytes cut by 4 give 4, 4 and 2. piece must not be 0, or the
// loop would not advance.
std::deque<std::string> Cut(const std::string& s, size_t piece) {
  std::deque<std::string> out;
  for (size_t at = 0; at < s.size(); at += piece) out.push_back(s.substr(at, piece));
  return out;
}

// The two wires are not joined: what one side writes stays in its own wire until the test moves it
// into the other's chunks.
struct Pair {
  std::shared_ptr<WritesConn> client_wire = std::make_shared<WritesConn>();
  std::shared_ptr<WritesConn> server_wire = std::make_shared<WritesConn>();
  netio::ConnPtr client, server;
};

Pair MakePair(const std::string& name, const std::string& param = "") {
  Base cb{.key = shadowsocks::core::Kdf("password", 16), .overhead = 0, .param = param};
  Base sb = cb;
  // One IV for both ends, because the server side has to be given the IV the client writes with.
  Bytes iv = tools::RandBytes(16);
  Pair p;
  p.client = (*PickProtocol(name, cb))->StreamConn(p.client_wire, iv);
  p.server = (*PickServerProtocol(name, sb))->StreamConn(p.server_wire, iv);
  return p;
}

// Collects until at least n bytes are there. The last read is not trimmed to n, so surplus bytes
// make the caller's comparison fail. A read error is recorded and ends the loop, which returns the
// short text. The default chunk is far below a full frame's payload of 8100 bytes, so one decoded
// frame has to be handed out over several reads.
netio::Task<std::string> ReadN(netio::Conn& c, size_t n, size_t chunk = 700) {
  std::string out;
  std::vector<std::byte> b(chunk);
  while (out.size() < n) {
    auto r = co_await c.Read(b);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      break;
    }
    out += AsString(std::span(b).first(*r));
  }
  co_return out;
}

TEST(SSRRoundTrip, ClientAndServerAgree) {
  for (auto& name : kAuthNames) {
    for (std::string param : {"", "1234:secret"}) {
      // One byte at a time splits every header field, 5 and 333 cut at shifting places inside
      // frames, and 100000 exceeds either direction's payload.
      for (size_t piece : {1u, 5u, 333u, 100000u}) {
        SCOPED_TRACE(name + " param=" + param + " piece=" + std::to_string(piece));
        auto p = MakePair(name, param);
        // Byte-sized pieces on a short exchange, bigger ones on a long one.
        size_t scale = piece == 1 ? 30 : 1;
        // With scale 30 the payloads shrink to 666, 100 and 300 bytes; at full size the request
        // needs more than one frame.
        std::string request = RoundTripTarget() + Pattern(20000 / scale, 1);
        std::string second = Pattern(3000 / scale, 2);
        std::string answer = Pattern(9000 / scale, 3);
        testing::RunTask([&]() -> netio::Task<void> {
          CO_ASSERT_TRUE(co_await p.client->Write(AsBytes(request)));
          CO_ASSERT_TRUE(co_await p.client->Write(AsBytes(second)));
          EXPECT_EQ(p.client_wire->writes.size(), 2u);  // one socket write per user write
          p.server_wire->chunks = Cut(p.client_wire->written, piece);
          EXPECT_EQ(co_await ReadN(*p.server, request.size() + second.size()), request + second);
          CO_ASSERT_TRUE(co_await p.server->Write(AsBytes(answer)));
          CO_ASSERT_TRUE(co_await p.server->Write(AsBytes("tail")));
          p.client_wire->chunks = Cut(p.server_wire->written, piece);
          // The 4 extra bytes are "tail", so the two answers must arrive in order as one stream.
          EXPECT_EQ(co_await ReadN(*p.client, answer.size() + 4), answer + "tail");
        });
      }
    }
  }
}

// A wrong key on the server: the first frame does not authenticate.
TEST(SSRRoundTrip, ServerRejectsAForeignClient) {
  for (auto& name : kAuthNames) {
    SCOPED_TRACE(name);
    Base cb{.key = shadowsocks::core::Kdf("password", 16), .overhead = 0, .param = ""};
    // Only the key differs; name and IV match, so the refusal can come from nothing else.
    Base sb{.key = shadowsocks::core::Kdf("other", 16), .overhead = 0, .param = ""};
    Bytes iv = tools::RandBytes(16);
    auto wire = std::make_shared<WritesConn>();
    auto client = (*PickProtocol(name, cb))->StreamConn(wire, iv);
    auto server_wire = std::make_shared<WritesConn>();
    auto server = (*PickServerProtocol(name, sb))->StreamConn(server_wire, iv);
    testing::RunTask([&]() -> netio::Task<void> {
      CO_ASSERT_TRUE(co_await client->Write(AsBytes(RoundTripTarget() + "GET / HTTP/1.1\r\n\r\n")));
      server_wire->chunks = {wire->written};
      std::vector<std::byte> b(100);
      auto r = co_await server->Read(b);
      CO_ASSERT_FALSE(r);
      // Messages may shorten the name, as in "auth_aes128" for auth_aes128_md5, so only its first
      // nine characters are looked for, here "auth_aes1".
      EXPECT_NE(r.error().Message().find(name.substr(0, 9)), std::string::npos) << r.error().Message();
    });
  }
}

}  // namespace
}  // namespace zelk::ssr::protocol

namespace zelk::ssr::protocol {
namespace {

// An empty write carries nothing; the authenticating frame goes with the first bytes.
TEST(SSRRoundTrip, EmptyFirstWrite) {
  for (auto& name : kAuthNames) {
    SCOPED_TRACE(name);
    auto p = MakePair(name);
    std::string request = RoundTripTarget() + "data";
    testing::RunTask([&]() -> netio::Task<void> {
      auto n = co_await p.client->Write({});
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(*n, 0u);
      CO_ASSERT_TRUE(co_await p.client->Write(AsBytes(request)));
      p.server_wire->chunks = {p.client_wire->written};
      // Had the empty write used up the authenticating frame, the request would come as an
      // ordinary frame and this read would fail.
      EXPECT_EQ(co_await ReadN(*p.server, request.size()), request);
    });
  }
}

}  // namespace
}  // namespace zelk::ssr::protocol
