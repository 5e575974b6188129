/*
 * Checks the HTTP camouflage from both ends. Request heads are first built directly and compared
 * as strings; then a wrapped connection runs over a TCP pair while the test acts as the bare peer,
 * so that a head's bytes can be seen or supplied by hand. The last test wraps both ends and lets
 * them strip each other's heads. Order matters in the connection tests, since a wrapper's first
 * write and first read differ from later ones.
 */
#include "kernel/transport/http/http_conn.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::transport::http {
namespace {

using net::testconn::AsBytes;

// Reads what arrives within one read of up to 64 KiB.
netio::Task<std::string> ReadSome(netio::Conn& c) {
  // Folds a failure into the returned text, so one string comparison covers both a payload and an
  // expected error such as "error: EOF".
  std::string out(64 * 1024, '\0');
  auto n = co_await c.Read(std::as_writable_bytes(std::span(out)));
  co_return n ? out.substr(0, *n) : "error: " + n.error().Message();
}

TEST(HTTPConn, RequestHeadFollowsTheSettings) {
  struct Case {
    HTTPConfig cfg;
    std::vector<std::string> starts;  // one of these request lines + Host lines
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      {{.Method = "", .Host = "h.test"}, {"GET / HTTP/1.1\r\nHost: h.test\r\n"}, {}},
      {{.Method = "POST", .Host = "c", .Path = {"/p"}, .Headers = {{"Host", {"a", "b"}}}},
       {"POST /p HTTP/1.1\r\nHost: a\r\n", "POST /p HTTP/1.1\r\nHost: b\r\n"},
       {"Host: c"}},
      {{.Host = "h", .Headers = {{"x-empty", {}}, {"accept-language", {"en"}}}},
       {"GET / HTTP/1.1\r\nHost: h\r\n"},
       {"X-Empty"}},
  };
  for (auto& c : cases) {
    // Candidates are picked at random, so a head is built eight times and may match any listed
    // start; with Host values "a" and "b" either is right, but the configured Host "c" must not
    // appear.
    for (int round = 0; round < 8; ++round) {
      auto head = BuildRequestHead(c.cfg, 5);
      bool matched = false;
      for (auto& s : c.starts) matched |= head.starts_with(s);
      EXPECT_TRUE(matched) << head;
      for (auto& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << head;
      EXPECT_NE(head.find("\r\nContent-Length: 5\r\n"), std::string::npos) << head;
      EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    }
  }
  // One candidate per header leaves nothing to chance, so the whole head can be compared: Host,
  // User-Agent and Content-Length lead, then the remaining names in sorted order, although b-field
  // is listed first here.
  auto head =
      BuildRequestHead({.Host = "h", .Headers = {{"user-agent", {"UA/1"}}, {"b-field", {"2"}}, {"a-field", {"1"}}}}, 0);
  EXPECT_EQ(head,
            "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: UA/1\r\nContent-Length: 0\r\nA-Field: 1\r\nB-Field: 2\r\n\r\n");
  EXPECT_EQ(CanonicalHeaderKey("x-FORWARDED-for"), "X-Forwarded-For");
}

TEST(HTTPConn, FirstWriteIsTheBodyLaterWritesPassUnchanged) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto conn = NewHTTPConn(a, {.Host = "h", .Path = {"/x"}});
    CO_ASSERT_TRUE(conn->NeedHandshake());
    CO_ASSERT_TRUE(co_await conn->Write(AsBytes("hello")));
    auto first = co_await ReadSome(*b);
    EXPECT_TRUE(first.starts_with("GET /x HTTP/1.1\r\nHost: h\r\n")) << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\nhello")) << first;
    CO_ASSERT_TRUE(co_await conn->Write(AsBytes("again")));
    EXPECT_EQ(co_await ReadSome(*b), "again");
    EXPECT_TRUE(conn->WriterReplaceable());
  });
}

TEST(HTTPConn, FirstReadSkipsAnyResponseHead) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // what the server sends, in separate writes
    std::string want;                 // the first read, or the error
  };
  // The oversized head has 17 bytes of status line plus 65536 of filler, 65553 in all and no blank
  // line, so it passes kMaxHTTPHead before the head can end.
  std::vector<Case> cases = {
      {"404", {"HTTP/1.1 404 Not Found\r\nServer: x\r\nContent-Length: 0\r\n\r\npayload"}, "payload"},
      {"split", {"HTTP/1.1 200 OK\r\nA: b\r", "\n", "\r\nmore"}, "more"},
      {"bare newlines", {"HTTP/1.0 200 OK\nA: b\n\ndata"}, "data"},
      {"truncated", {"HTTP/1.1 200 OK\r\nA: b\r\n"}, "error: EOF"},
      {"oversized", {"HTTP/1.1 200 OK\r\n" + std::string(kMaxHTTPHead, 'x')}, "error: http: message head too long"},
  };
  for (auto& c : cases) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      auto conn = NewHTTPConn(a, {.Host = "h"});
      // Everything is sent and the write side closed before the read begins; for "truncated" that
      // close turns the missing blank line into EOF instead of a read that keeps waiting.
      for (auto& chunk : c.chunks) CO_ASSERT_TRUE(co_await b->Write(AsBytes(chunk)));
      (void)b->CloseWrite();
      EXPECT_EQ(co_await ReadSome(*conn), c.want) << c.name;
    });
  }
}

TEST(HTTPConn, ServerSideMirrorsTheClient) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto client = NewHTTPConn(a, {.Method = "PUT", .Host = "h"});
    auto server = NewHTTPServerConn(b);
    CO_ASSERT_TRUE(co_await client->Write(AsBytes("ping")));
    EXPECT_EQ(co_await ReadSome(*server), "ping");
    CO_ASSERT_TRUE(co_await server->Write(AsBytes("pong")));
    EXPECT_EQ(co_await ReadSome(*client), "pong");
    EXPECT_TRUE(client->ReaderReplaceable());
  });
}

}  // namespace
}  // namespace zelk::transport::http
