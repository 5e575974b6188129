/*
 * Checks the obfs plugins through the same entry point that callers use, PickObfs followed by
 * StreamConn, over in-memory connections. WritesConn records each write, so a test can look at the
 * exact bytes and at how many writes carried them; ScriptConn feeds prepared segments to the read
 * side. Tests that depend on random choices repeat them and check ranges or counts instead of
 * exact values.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/ssr/obfs/http.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/obfs/random_head.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::obfs {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

// The default IV size of 16 fixes the head lengths expected below: 16 + 30 = 46 at least and 46 +
// 64 = 110 at most.
Base HTTPBase(std::string param = "", int port = 8388, int iv = 16) {
  return Base{.host = "server.example", .port = port, .key = {}, .iv_size = iv, .param = std::move(param)};
}

// Writes once through the named plugin and returns what reached the socket.
std::string FirstRequest(std::string_view name, const Base& base, const std::string& data) {
  auto picked = PickObfs(name, base);
  EXPECT_TRUE(picked);
  auto inner = std::make_shared<WritesConn>();
  auto c = picked->obfs->StreamConn(inner);
  testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await c->Write(AsBytes(data));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, data.size());
  });
  // The request head and the body must leave in a single write.
  EXPECT_EQ(inner->writes.size(), 1u);
  return inner->written;
}

// Reverses the percent-encoding of the request path, from behind the method and slash up to the
// next space.
std::string DecodePath(std::string_view req, std::string_view method) {
  EXPECT_TRUE(req.starts_with(method));
  auto path = req.substr(method.size(), req.find(' ', method.size()) - method.size());
  std::string out;
  // The bound admits whole "%xx" groups only: a path of 3 characters passes at i = 0 (2 < 4) and
  // stops at i = 3 (5 < 4 is false). Adding on both sides avoids an unsigned underflow for an
  // empty path.
  for (size_t i = 0; i + 2 < path.size() + 1; i += 3) {
    EXPECT_EQ(path[i], '%');
    out += char(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
  }
  return out;
}

TEST(SSRObfs, Registry) {
  auto plain = PickObfs("plain", HTTPBase());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->overhead, 0);
  auto inner = std::make_shared<ScriptConn>();
  // The plain plugin must hand back the very same pointer, not a wrapper.
  EXPECT_EQ(plain->obfs->StreamConn(inner), inner);
  auto fast = PickObfs("tls1.2_ticket_fastauth", HTTPBase());
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->overhead, 5);
  // The lookup is case-sensitive, so the upper-case spelling of a known name is refused.
  auto bad = PickObfs("HTTP_SIMPLE", HTTPBase());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Obfs HTTP_SIMPLE not supported");
}

TEST(SSRObfs, HTTPSimpleHeadLengths) {
  // 100 - 46 = 54 is not above 64, so all the data belongs in the path.
  std::string small(100, '\x01');
  auto req = FirstRequest("http_simple", HTTPBase(), small);
  EXPECT_EQ(DecodePath(req, "GET /"), small);
  EXPECT_TRUE(req.ends_with("\r\n\r\n"));  // empty body

  std::string big;
  // 200 distinct byte values make a lost, repeated or reordered byte visible once head and body
  // are joined again.
  for (int i = 0; i < 200; ++i) big += char(i);
  // The head length is drawn anew for each request, so several rounds sample the range.
  for (int round = 0; round < 20; ++round) {
    req = FirstRequest("http_simple", HTTPBase(), big);
    auto head = DecodePath(req, "GET /");
    EXPECT_GE(head.size(), 46u);
    EXPECT_LE(head.size(), 110u);
    // The first blank line is the end of the headers, since the path is percent-encoded;
    // everything behind it is raw body.
    auto body = req.substr(req.find("\r\n\r\n") + 4);
    EXPECT_EQ(head + body, big);
  }
}

TEST(SSRObfs, HTTPHeaders) {
  auto req = FirstRequest("http_simple", HTTPBase("", 8080), "x");
  EXPECT_NE(req.find("\r\nHost: server.example:8080\r\nUser-Agent: Mozilla/5.0 "), std::string::npos);
  EXPECT_TRUE(
      req.ends_with("\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
                    "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\nDNT: 1\r\nConnection: keep-alive\r\n\r\n"));
  // Port 80 is the HTTP default and must not appear in the Host line.
  req = FirstRequest("http_simple", HTTPBase("", 80), "x");
  EXPECT_NE(req.find("\r\nHost: server.example\r\n"), std::string::npos);

  // Covers both spellings of a line break in the parameter: a real newline and the two characters
  // backslash and 'n'.
  for (std::string sep : {"\n", "\\n"}) {
    int seen_a = 0, seen_b = 0;
    for (int round = 0; round < 60; ++round) {
      req = FirstRequest("http_simple", HTTPBase("a.test,b.test#X-One: 1" + sep + "X-Two: 2", 80), "x");
      bool a = req.find("\r\nHost: a.test\r\nX-One: 1\r\nX-Two: 2\r\n\r\n") != std::string::npos;
      bool b = req.find("\r\nHost: b.test\r\nX-One: 1\r\nX-Two: 2\r\n\r\n") != std::string::npos;
      // Exactly one host of the list may appear in each request.
      EXPECT_TRUE(a != b) << req;
      seen_a += a;
      seen_b += b;
      EXPECT_EQ(req.find("User-Agent"), std::string::npos);
    }
    // Each host is expected about 30 times in 60 rounds, so a bound of 10 shows that both get
    // picked with very little chance of a false alarm.
    EXPECT_GT(seen_a, 10);
    EXPECT_GT(seen_b, 10);
  }

  req = FirstRequest("http_post", HTTPBase(), "x");
  EXPECT_TRUE(req.starts_with("POST /%78 HTTP/1.1\r\n"));
  auto at = req.find("Content-Type: multipart/form-data; boundary=");
  ASSERT_NE(at, std::string::npos);
  // 44 is the length of the searched text, from "Content-Type" through "boundary=", so the
  // substring starts at the first boundary character.
  auto boundary = req.substr(at + 44, req.find("\r\n", at) - at - 44);
  EXPECT_EQ(boundary.size(), 32u);
  EXPECT_EQ(boundary.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
}

TEST(SSRObfs, HTTPUserAgents) {
  EXPECT_EQ(HTTPUserAgent(0),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  EXPECT_TRUE(HTTPUserAgent(2).find("Moto C Build/NRD90M.059") != std::string_view::npos);
  // Runs over the whole range Write can draw from, including indexes that wrap around the agent
  // list.
  for (size_t i = 0; i < kHTTPUserAgentCount; ++i) EXPECT_NE(HTTPUserAgent(i).find("Chrome/"), std::string_view::npos);
}

TEST(SSRObfs, HTTPResponseHead) {
  struct Case {
    std::deque<std::string> chunks;
    std::vector<std::string> reads;  // "EOF" for end of stream
  };
  // Reads use a 5-byte buffer, so "hello world" behind the head comes out in three pieces, the
  // last two from the leftovers, before "next" is fetched from the connection.
  std::vector<Case> cases = {
      {{"HTTP/1.1 200 OK\r\n\r\nhello world", "next"}, {"hello", " worl", "d", "next", "EOF"}},
      // The head ends the segment: the payload is the next segment.
      {{"HTTP/1.1 200 OK\r\n\r\n", "data"}, {"data", "EOF"}},
      // No terminator in the first segment ends the stream.
      {{"HTTP/1.1 200 OK\r\n", "\r\ndata"}, {"EOF"}},
  };
  for (auto& tc : cases) {
    auto c = PickObfs("http_simple", HTTPBase())->obfs->StreamConn(std::make_shared<ScriptConn>(tc.chunks));
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(5);
      for (auto& want : tc.reads) {
        auto n = co_await c->Read(b);
        if (want == "EOF") {
          CO_ASSERT_FALSE(n);
          EXPECT_TRUE(n.error().Is(ErrorKind::kEof));
        } else {
          CO_ASSERT_TRUE(n);
          EXPECT_EQ(AsString(std::span(b).first(*n)), want);
        }
      }
    });
  }
}

TEST(SSRObfs, RandomHeadHoldsDataUntilTheFirstRead) {
  auto inner = std::make_shared<WritesConn>(std::deque<std::string>{"server camouflage", "payload"});
  auto c = PickObfs("random_head", HTTPBase())->obfs->StreamConn(inner);
  testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await c->Write(AsBytes("first"));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    CO_ASSERT_EQ(inner->writes.size(), 1u);
    auto head = inner->writes[0];
    // 4 to 99 random bytes plus the 4-byte checksum give 8 to 103.
    EXPECT_GE(head.size(), 8u);
    EXPECT_LE(head.size(), 103u);
    auto raw = AsBytes(head);
    EXPECT_EQ(tools::LE32(raw.data() + raw.size() - 4), ~tools::CRC32(raw.first(raw.size() - 4)));
    // The write reports success, yet nothing new reaches the socket, because the server has not
    // answered.
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("second")));
    EXPECT_EQ(inner->writes.size(), 1u);
    EXPECT_FALSE(c->WriterReplaceable());

    std::vector<std::byte> b(100);
    // This one call swallows the first server segment, releases the held data and returns the
    // second segment.
    auto r = co_await c->Read(b);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(AsString(std::span(b).first(*r)), "payload");
    CO_ASSERT_EQ(inner->writes.size(), 2u);
    // Both held writes leave joined, in the order they were made.
    EXPECT_EQ(inner->writes[1], "firstsecond");
    EXPECT_TRUE(c->WriterReplaceable());
    EXPECT_TRUE(c->ReaderReplaceable());
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("third")));
    EXPECT_EQ(inner->writes.back(), "third");
  });
}

}  // namespace
}  // namespace zelk::ssr::obfs
