/*
 * Tests the path helpers, the generated request headers and the reading of such headers, all
 * without sockets. Consume plays scripted chunks through a BufferedReader into ConsumeHeader, and
 * a recording connection shows how a header is written. As the headers are random, their test
 * makes 300 of them and checks what must hold for each, then that both methods turned up.
 */
#include "kernel/transport/sudoku/obfs/httpmask/httpmask.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::sudoku::httpmask {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using zelk::testing::RunTask;

TEST(SudokuHTTPMask, PathRoots) {
  EXPECT_EQ(normalizePathRoot("  /api/ "), "/api");
  EXPECT_EQ(normalizePathRoot("a/b"), "");
  EXPECT_EQ(normalizePathRoot("a.b"), "");
  EXPECT_EQ(normalizePathRoot("///"), "");
  EXPECT_EQ(joinPathRoot("x", "session"), "/x/session");
  EXPECT_EQ(joinPathRoot("x", ""), "/x");
  // An invalid root is dropped and the path is used alone.
  EXPECT_EQ(joinPathRoot("a/b", "/ws"), "/ws");
  struct Case {
    const char* root;
    const char* path;
    // What is left of the path after the root, empty when the root does not match.
    const char* rest;
    bool found;
  } cases[] = {{"x", "/x/session", "/session", true},
               {"x", "/x", "", false},
               {"x", "/xy/session", "", false},
               {"", "/any", "/any", true}};
  for (const auto& c : cases) {
    auto s = stripPathRoot(c.root, c.path);
    EXPECT_EQ(s.path, c.rest) << c.path;
    EXPECT_EQ(s.found, c.found) << c.path;
  }
  EXPECT_EQ(trimPortForHost("example.com:8443"), "example.com");
  // The brackets of an IPv6 host go together with the port.
  EXPECT_EQ(trimPortForHost("[::1]:443"), "::1");
  EXPECT_EQ(trimPortForHost("example.com"), "example.com");
}

TEST(SudokuHTTPMask, HeadersLookLikeBrowserRequests) {
  int posts = 0, gets = 0;
  // At eight POSTs in ten, about 240 POSTs and 60 GETs are expected, which leaves the comparison
  // of the two counts at the end a wide margin.
  for (int i = 0; i < 300; ++i) {
    std::string h = RandomRequestHeader("[2001:db8::1]:8443", " /edge/ ");
    ASSERT_TRUE(h.ends_with("\r\n\r\n"));
    EXPECT_NE(h.find("\r\nHost: [2001:db8::1]:8443\r\n"), std::string::npos);
    const size_t sp = h.find(' ');
    // The root is passed with spaces and slashes around it, so this also shows that it is
    // normalised.
    EXPECT_TRUE(h.substr(sp + 1).starts_with("/edge/")) << h;
    if (h.starts_with("POST ")) {
      ++posts;
      auto at = h.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos);
      // Skips the 16 characters of "Content-Length: ".
      long len = std::stol(h.substr(at + 16));
      EXPECT_GE(len, 4096);
      EXPECT_LE(len, 10485760);
      auto ref = h.find("Referer: https://");
      // The Referer is optional, so it is checked only when drawn. Its host starts after 17
      // characters, and the 12 compared show that port and brackets are gone.
      if (ref != std::string::npos) EXPECT_EQ(h.substr(ref + 17, 12), "2001:db8::1/");
    } else {
      ASSERT_TRUE(h.starts_with("GET "));
      ++gets;
      auto at = h.find("Sec-WebSocket-Key: ");
      ASSERT_NE(at, std::string::npos);
      std::string key = h.substr(at + 19, h.find("\r\n", at) - at - 19);
      // Sixteen bytes in Base64 take 24 characters, the last two of them padding.
      EXPECT_EQ(key.size(), 24u);
      EXPECT_TRUE(key.ends_with("=="));
      EXPECT_NE(h.find("Origin: https://2001:db8::1\r\n"), std::string::npos);
      EXPECT_LT(h.find("Connection: keep-alive"), h.find("Connection: Upgrade"));
    }
  }
  EXPECT_GT(posts, gets);
  EXPECT_GT(gets, 0);
}

TEST(SudokuHTTPMask, RequestStarts) {
  for (const char* s : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    EXPECT_TRUE(LooksLikeHTTPRequestStart(AsBytes(s))) << s;
  // Covers the wrong case, too few bytes, too many bytes and a method outside the list.
  for (const char* s : {"get ", "GET", "GET /", "CONN", "\x16\x03\x01\x00"})
    EXPECT_FALSE(LooksLikeHTTPRequestStart(AsBytes(s))) << s;
}

// The chunks are what the connection hands out read by read, and bufSize limits the longest line
// that can be read.
Consumed Consume(std::deque<std::string> chunks, size_t bufSize = 4096) {
  return RunTask([&]() -> netio::Task<Consumed> {
    auto src = std::make_shared<ScriptConn>(std::move(chunks));
    net::BufferedReader r(src, bufSize);
    auto c = co_await ConsumeHeader(r);
    co_return c;
  });
}

TEST(SudokuHTTPMask, ConsumeHeaderCases) {
  std::string h = RandomRequestHeader("example.com:80", "");
  // The cut after ten characters falls inside the request line, so the line has to be put together
  // from two reads. The bytes after the empty line must not be consumed.
  auto ok = Consume({h.substr(0, 10), h.substr(10) + "SUDOKU"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(AsString(ok.bytes), h);
  auto lf = Consume({"POST /x HTTP/1.1\nHost: a\n\nrest"});
  EXPECT_FALSE(lf.error);
  EXPECT_EQ(AsString(lf.bytes), "POST /x HTTP/1.1\nHost: a\n\n");
  // Begins with the same four letters as OPTIONS but is another word; the rejected line is still
  // handed back.
  auto opti = Consume({"OPTIMUS PRIME\r\n\r\n"});
  ASSERT_TRUE(opti.error);
  EXPECT_EQ(opti.error->Message(), "invalid method or garbage: OPTIMUS PRIME");
  EXPECT_EQ(AsString(opti.bytes), "OPTIMUS PRIME\r\n");
  // The stream ends inside a line, so only the two complete lines are returned.
  auto cut = Consume({"GET / HTTP/1.1\r\nHost: a\r\nPartial"});
  ASSERT_TRUE(cut.error);
  EXPECT_TRUE(cut.error->Is(ErrorKind::kEof));
  EXPECT_EQ(AsString(cut.bytes), "GET / HTTP/1.1\r\nHost: a\r\n");
  // The line is longer than the 4096-byte buffer and can never be held whole.
  auto longLine = Consume({"GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n"});
  ASSERT_TRUE(longLine.error);
  EXPECT_TRUE(longLine.error->Is(ErrorKind::kBufferFull));
}

TEST(SudokuHTTPMask, WritesOneHeaderInOneWrite) {
  RunTask([&]() -> netio::Task<void> {
    auto sink = std::make_shared<net::testconn::WritesConn>();
    CO_ASSERT_TRUE(co_await WriteRandomRequestHeaderWithPathRoot(*sink, "h:1", ""));
    // A header split over several writes would fail here even if its bytes were right.
    CO_ASSERT_EQ(sink->writes.size(), 1u);
    EXPECT_TRUE(sink->writes[0].ends_with("\r\n\r\n"));
  });
}

}  // namespace
}  // namespace zelk::sudoku::httpmask
