// The server handler's answers to requests it must refuse, sent as raw HTTP/1.1, and the
// reordering and bounds of a session's upload queue.
#include "kernel/transport/xhttp/server.h"

#include <gtest/gtest.h>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/xhttp/test_support.h"

namespace zelk::xhttp {
namespace {

// Padding travels as a query parameter of the Referer. A length of 100 lies within the default
// range, as the cases that get past the padding check show.
const std::string kPad = "Referer: https://example.test/x?x_padding=" + std::string(100, 'X') + "\r\n";

// A status of 0 means that no connection was made or that the reply was too short to hold a code.
struct Answer {
  int status = 0;
  std::string text;  // the whole reply
};

netio::Task<Answer> Send(netio::Addr to, std::string request) {
  auto conn = co_await netio::DialTCP(to);
  if (!conn) co_return Answer{};
  (void)co_await (*conn)->Write(std::as_bytes(std::span(request)));
  // Whatever was not sent by now never comes (a truncated body ends here).
  (void)(*conn)->CloseWrite();
  auto text = co_await zelk::testing::ReadAll(*conn);
  Answer a;
  a.text = text;
  // In "HTTP/1.1 404 Not Found" the code takes offsets 9 to 11, so shorter text has no code to
  // read.
  if (text.size() > 12) a.status = std::atoi(text.substr(9, 3).c_str());
  co_return a;
}

// The expected text is searched for in the whole reply, so it may name a header as well as part of
// the body.
struct Refusal {
  std::string name;
  std::string mode;
  std::string request;  // Host and Connection lines are added
  int status;
  std::string body;  // part of the reply
};

TEST(XHTTPServer, RefusesWithTheRightAnswer) {
  const std::string post100 = std::string(100, 'p');
  // The limit is 100 bytes and chunk sizes are hexadecimal: 65 announces 101 bytes, one too many,
  // while 10 announces 16 of which just 3 arrive. The declared length of 101 comes with no body at
  // all, so its 413 must rest on the header alone.
  std::vector<Refusal> cases = {
      {"preflight without padding", "", "OPTIONS /x/ HTTP/1.1\r\n", 200, "Access-Control-Allow-Methods: *"},
      {"no padding", "", "GET /x/abc HTTP/1.1\r\n", 400, "invalid xpadding"},
      {"short padding", "", "GET /x/abc HTTP/1.1\r\nReferer: https://e/x?x_padding=XX\r\n", 400, "invalid xpadding"},
      {"get without session", "", "GET /x/ HTTP/1.1\r\n" + kPad, 404, "404 page not found"},
      {"other path", "", "GET /other HTTP/1.1\r\n" + kPad, 404, "404 page not found"},
      {"bad sequence", "", "POST /x/s1/abc HTTP/1.1\r\nContent-Length: 1\r\n" + kPad + "\r\nz", 400,
       "invalid xhttp seq"},
      {"negative sequence", "", "POST /x/s1/-1 HTTP/1.1\r\nContent-Length: 1\r\n" + kPad + "\r\nz", 400,
       "invalid xhttp seq"},
      {"declared body too large", "", "POST /x/s1/0 HTTP/1.1\r\nContent-Length: 101\r\n" + kPad + "\r\n", 413,
       "body too large"},
      {"chunked body too large", "",
       "POST /x/s1/0 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + kPad + "\r\n65\r\n" + std::string(101, 'q') +
           "\r\n0\r\n\r\n",
       413, "body too large"},
      {"body of the limit", "", "POST /x/s2/0 HTTP/1.1\r\nContent-Length: 100\r\n" + kPad + "\r\n" + post100, 200, ""},
      {"truncated chunked body", "", "POST /x/s3/0 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + kPad + "\r\n10\r\nabc",
       400, "failed to read body"},
      {"bad chunk size", "",
       "POST /x/s3/0 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + kPad + "\r\nzz\r\nabc\r\n0\r\n\r\n", 400,
       "failed to read body"},
      {"stream-one refused in packet-up mode", "packet-up",
       "POST /x/ HTTP/1.1\r\nContent-Length: 1\r\n" + kPad + "\r\nz", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own handler and server, so a session id used in two cases, such as s3,
    // does not carry state over.
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      Config cfg;
      cfg.Path = "/x";
      cfg.Mode = c.mode;
      cfg.ScMaxEachPostBytes = "100";
      auto handler = ServerHandler::New(
          cfg, [](netio::ConnPtr conn) { return zelk::testing::Echo(conn); }, nullptr);
      CO_ASSERT_TRUE(handler);
      auto srv = co_await testing::StartServer(*handler);
      std::string req = c.request;
      // The added lines go right after the request line, which fits cases with and without headers
      // or a body of their own.
      auto head_end = req.find("\r\n") + 2;
      req.insert(head_end, "Host: example.test\r\nConnection: close\r\n");
      // Cases without a body stop after their last header and still need the blank line that ends
      // the head.
      if (req.find("\r\n\r\n") == std::string::npos) req += "\r\n";
      auto answer = co_await Send(srv.Addr(), req);
      EXPECT_EQ(answer.status, c.status) << answer.text;
      EXPECT_NE(answer.text.find(c.body), std::string::npos) << answer.text;
      // The 404 cases are left out because a path outside the prefix is refused before padding is
      // put on the reply.
      if (c.status >= 400 && c.status != 404) {
        EXPECT_NE(answer.text.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
        EXPECT_NE(answer.text.find("X-Padding: X"), std::string::npos) << "reply padding stays on errors";
      }
      // Sessions that never connected go away with the handler.
      srv.Close();
      // Some cases do leave a session behind, since it is created before the sequence number and
      // the body are checked.
      EXPECT_EQ((*handler)->Sessions(), 0u);
    });
  }
}

TEST(XHTTPServer, FallbackTakesOtherPaths) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Config cfg;
    cfg.Path = "/x";
    // Mixed case on purpose, to be matched below by a lower-case host with a port.
    cfg.Host = "Example.Test";
    // The handler itself does not answer 418, so that status proves the fallback ran.
    HTTPHandler fallback = [](ResponseWriter& w, Request&) -> netio::Task<void> {
      co_await HTTPError(w, "fallback here", 418);
    };
    auto handler = ServerHandler::New(
        cfg, [](netio::ConnPtr conn) { return zelk::testing::Echo(conn); }, fallback);
    CO_ASSERT_TRUE(handler);
    auto srv = co_await testing::StartServer(*handler);
    // The host does not match either, which shows that the path alone sends a request to the
    // fallback.
    auto other = co_await Send(srv.Addr(), "GET /else HTTP/1.1\r\nHost: nowhere\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.status, 418);
    // The host check ignores case and port.
    auto mine =
        co_await Send(srv.Addr(), "OPTIONS /x/ HTTP/1.1\r\nHost: example.test:8443\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(mine.status, 200);
    // Under the prefix a foreign host gets 404 even though a fallback is set.
    auto wrong = co_await Send(srv.Addr(), "OPTIONS /x/ HTTP/1.1\r\nHost: evil.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(wrong.status, 404);
    srv.Close();
  });
}

// Loops because one read may bring less than n. It may also return more than n, as reads always
// offer 64 bytes, so the equality checks catch surplus data too. An error ends it with what came
// so far.
netio::Task<std::string> ReadSome(UploadQueue& q, size_t n) {
  std::string out;
  std::array<std::byte, 64> b;
  while (out.size() < n) {
    auto r = co_await q.Read(b);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(b.data()), *r);
  }
  co_return out;
}

TEST(XHTTPUploadQueue, ReordersAndBounds) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    UploadQueue q(30);
    // Numbers 2, 0, 1 are pushed in that order and must be read as 0, 1, 2.
    CO_ASSERT_TRUE(co_await q.Push({.Seq = 2, .Payload = "c"}));
    CO_ASSERT_TRUE(co_await q.Push({.Seq = 0, .Payload = "a"}));
    CO_ASSERT_TRUE(co_await q.Push({.Seq = 1, .Payload = "b"}));
    EXPECT_EQ(co_await ReadSome(q, 3), "abc");
    // A number already consumed is never delivered.
    CO_ASSERT_TRUE(co_await q.Push({.Seq = 1, .Payload = "late"}));
    // Pushing the stale number succeeded; reading "d" next shows that it was passed over and not
    // delivered.
    CO_ASSERT_TRUE(co_await q.Push({.Seq = 3, .Payload = "d"}));
    EXPECT_EQ(co_await ReadSome(q, 1), "d");
    // 31 packets without the next number: the reader gives up.
    for (uint64_t s = 10; s < 40; ++s) CO_ASSERT_TRUE(co_await q.Push({.Seq = s, .Payload = "x"}));
    // Numbers 0 to 3 are consumed, so 4 is due and 10 to 39 cannot be delivered. The read must
    // fail here instead of waiting for 4.
    std::array<std::byte, 8> b;
    auto r = co_await q.Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "packet queue is too large");
    (void)q.Close();
    // Number 4 is the one that was due, so the refusal comes from the closed queue and not from
    // the number.
    auto after = co_await q.Push({.Seq = 4, .Payload = "y"});
    CO_ASSERT_FALSE(after);
    EXPECT_EQ(after.error().Message(), "io: read/write on closed pipe");
  });
}

TEST(XHTTPUploadQueue, AnAttachedStreamShutsOutFurtherPushes) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    UploadQueue q(30);
    // The queue gets end b, and the test keeps end a to see later what became of the stream.
    auto [a, b] = deadline::Pipe();
    CO_ASSERT_TRUE(co_await q.Push({.Seq = 0, .Payload = "first"}));
    CO_ASSERT_TRUE(co_await q.Push({.Seq = 0, .Payload = {}, .Reader = SourceOf(b), .ReaderExecutor = {}}));
    auto again = co_await q.Push({.Seq = 0, .Payload = {}, .Reader = SourceOf(b), .ReaderExecutor = {}});
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "uploadQueue.reader already exists");
    // Numbered packets are refused as well once a stream is attached, not just a second stream.
    auto post = co_await q.Push({.Seq = 1, .Payload = "p"});
    EXPECT_FALSE(post);
    // Stored packets come out before the stream.
    EXPECT_EQ(co_await ReadSome(q, 5), "first");
    (void)q.Close();
    std::array<std::byte, 4> buf;
    // Closing the queue must also close the attached stream, which shows as a failed write at the
    // other end of the pipe.
    EXPECT_FALSE(co_await a->Write(std::as_bytes(std::span("zz", 2))));
    (void)buf;
  });
}

}  // namespace
}  // namespace zelk::xhttp
