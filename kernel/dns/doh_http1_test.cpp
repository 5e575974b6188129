/*
 * Runs http1Get against scripted server bytes and checks the request it writes and the outcome it
 * reports. Each table case gives the chunks the server sends before the connection ends, and the
 * loop checks the response together with the two flags that tell a caller whether the connection
 * can serve again and whether a response had begun.
 */
#include "kernel/dns/doh_http1.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::dns {
namespace {

using net::testconn::ScriptConn;

// In a failing case the status says where the failure must fall: 0 means before the head was
// complete, so there is no response at all; any other value means the head was parsed and the
// error must be in readError.
struct Http1Case {
  const char* name;
  std::deque<std::string> chunks;  // what the server sends, then the connection ends
  bool ok;                         // a response with a readable body
  int status;
  std::string body;
  bool reusable;
  bool nothingReceived;
  std::string error;  // part of the error text when not ok (request or body)
};

// Capturing conn by reference works because RunTask returns only after the task has finished.
http1Outcome GetOver(std::shared_ptr<ScriptConn> conn) {
  return zelk::testing::RunTask([&]() -> netio::Task<http1Outcome> {
    co_return co_await http1Get(conn, "127.0.0.1:8053", "/dns-query?dns=AAAB");
  });
}

// Compares the whole request text, so an added header or a changed order fails. The zero length
// lets the response end without a body.
TEST(DoHHttp1, RequestCarriesOnlyHostAndAccept) {
  auto conn = std::make_shared<ScriptConn>(std::deque<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  auto out = GetOver(conn);
  ASSERT_TRUE(out.response) << out.response.error().Message();
  EXPECT_EQ(conn->written,
            "GET /dns-query?dns=AAAB HTTP/1.1\r\nHost: 127.0.0.1:8053\r\nAccept: application/dns-message\r\n\r\n");
}

TEST(DoHHttp1, ResponsesAndWhetherTheConnectionServesAgain) {
  // 70000 bytes exceed kDoHMaxBody, which is 65537. The head is complete by then, so the case
  // expects status 200 with a read error.
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x');
  // Without a length the body runs to the end of the connection, which therefore cannot be reused;
  // bytes left after a complete response rule out reuse as well. Only the empty script sets
  // nothingReceived, since even a cut head means that something arrived.
  const Http1Case cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, true, 200, "abc", true, false, ""},
      {"head in bytes",
       {"HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 3\r", "\n\r\na", "bc"},
       true,
       200,
       "abc",
       true,
       false,
       ""},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       true,
       200,
       "abc",
       true,
       false,
       ""},
      {"close",
       {"HTTP/1.1 503 Busy\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"},
       true,
       503,
       "x",
       false,
       false,
       ""},
      {"to the end", {"HTTP/1.1 200 OK\r\n\r\nab", "c"}, true, 200, "abc", false, false, ""},
      {"bytes after it", {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1"}, true, 200, "a", false, false, ""},
      {"nothing", {}, false, 0, "", false, true, "server closed the connection before the response"},
      {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, false, 0, "", false, false, "malformed HTTP response"},
      {"cut head", {"HTTP/1.1 200 OK\r\nContent-"}, false, 0, "", false, false, "malformed HTTP response"},
      {"cut body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       false,
       200,
       "",
       false,
       false,
       "malformed HTTP response"},
      {"too large", {big}, false, 200, "", false, false, "body limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = GetOver(std::make_shared<ScriptConn>(c.chunks));
    EXPECT_EQ(out.nothingReceived, c.nothingReceived);
    EXPECT_EQ(out.reusable, c.ok && c.reusable);
    // A 503 with a readable body counts as ok here: http1Get reports the status, and judging it is
    // left to the caller.
    if (c.ok) {
      ASSERT_TRUE(out.response) << out.response.error().Message();
      EXPECT_FALSE(out.response->readError) << out.response->readError->Message();
      EXPECT_EQ(out.response->status, c.status);
      EXPECT_EQ(out.response->body, c.body);
      continue;
    }
    // A failure after the head is one of reading the body: the status is known.
    std::string text;
    if (out.response) {
      EXPECT_EQ(out.response->status, c.status);
      ASSERT_TRUE(out.response->readError);
      text = out.response->readError->Message();
    } else {
      // Catches a case that expected a parsed head but failed before it was complete.
      EXPECT_EQ(c.status, 0);
      text = out.response.error().Message();
    }
    // Matches a part only, because the parser's own wording follows the fixed prefix.
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zelk::dns
