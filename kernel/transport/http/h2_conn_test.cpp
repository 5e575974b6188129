/*
 * Tests the h2 client connection against the server of the same directory, over TCP pairs inside
 * one process. StartServer serves one end of a pair in a detached task and returns a Server, whose
 * shared fields show the requests that reached the handler and how serving ended. The H2Conn tests
 * use the other end through StreamH2Conn. The H2Server tests go below it, with a bare session or
 * raw bytes, to send what H2Conn would not.
 */
#include "kernel/transport/http/h2_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/read_all.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/http/h2_server.h"

namespace zelk::transport::http {
namespace {

// Views the characters without copying them, so the string has to outlive the write that uses it.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

struct Server {
  // Shared with the recorder, which lives in the detached serving task and appends while the test
  // holds its own Server.
  std::shared_ptr<std::vector<mux::Headers>> seen = std::make_shared<std::vector<mux::Headers>>();
  // Empty until ServeHTTP2 returns, then its result; tests check has_value before they look at the
  // result inside.
  std::shared_ptr<std::optional<Result<void>>> ended = std::make_shared<std::optional<Result<void>>>();
};

// Serves b with the h2 stream handler (echo) behind a handler that records each request.
netio::Task<Server> StartServer(netio::ConnPtr b, H2ServerConfig cfg) {
  class Recorder final : public H2Handler {
   public:
    Recorder(std::shared_ptr<std::vector<mux::Headers>> seen, H2HandlerPtr next)
        : seen_(std::move(seen)), next_(std::move(next)) {}
    netio::Task<void> Serve(H2Request req) override {
      // Copied before req is moved on. Recording comes ahead of the next handler, so requests that
      // end in a 404 are seen as well.
      seen_->push_back(req.headers);
      co_await next_->Serve(std::move(req));
    }
    std::shared_ptr<std::vector<mux::Headers>> seen_;
    H2HandlerPtr next_;
  };
  Server s;
  auto handler = std::make_shared<Recorder>(
      s.seen, NewH2StreamHandler(std::move(cfg), [](netio::ConnPtr c) { return testing::Echo(std::move(c)); }));
  auto ex = co_await boost::asio::this_coro::executor;
  // The connection, the handler and the result slot are captured by value, because this task runs
  // on after StartServer has returned.
  boost::asio::co_spawn(
      ex, [b, handler, ended = s.ended]() -> netio::Task<void> { *ended = co_await ServeHTTP2(b, handler); },
      boost::asio::detached);
  co_return s;
}

TEST(H2Conn, RoundTripThroughOurServer) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto server = co_await StartServer(b, {.Hosts = {"one.test"}, .Path = "/tunnel"});
    auto conn = co_await StreamH2Conn(Context::Background(), a, {.Hosts = {"one.test"}, .Path = "/tunnel"});
    CO_ASSERT_TRUE(conn);
    // 300,000 bytes is well over HTTP/2's default flow-control window of 65,535 bytes.
    std::string big(300'000, 'z');
    // Every 13th byte is 'a' or 'n' in turn (i = 13 gives 'n', i = 26 gives 'a' again), so data
    // that came back shifted by anything but a multiple of 26 would not compare equal.
    for (size_t i = 0; i < big.size(); i += 13) big[i] = char('a' + i % 26);
    CO_ASSERT_TRUE(co_await (*conn)->Write(Bytes(big)));
    std::string back(big.size(), '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, big);
    // The write and the reads have to share one request; a second entry would mean that Establish
    // opened another.
    CO_ASSERT_EQ(server.seen->size(), 1u);
    auto& h = server.seen->front();
    EXPECT_EQ(*mux::FindHeader(h, ":method"), "PUT");
    EXPECT_EQ(*mux::FindHeader(h, ":authority"), "one.test");
    EXPECT_EQ(*mux::FindHeader(h, ":path"), "/tunnel");
    EXPECT_EQ(*mux::FindHeader(h, "accept-encoding"), "identity");
    (void)(*conn)->Close();
  });
}

TEST(H2Conn, HostsEmptyAndNoRequestBeforeUse) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto server = co_await StartServer(b, {.Path = "/"});
    // Set-up succeeds even with no hosts, since the list is first looked at in Establish, on the
    // write below.
    auto idle = co_await StreamH2Conn(Context::Background(), a, {});
    CO_ASSERT_TRUE(idle);
    std::byte x{1};
    auto w = co_await (*idle)->Write(std::span(&x, 1));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "hosts is empty");
    (void)(*idle)->Close();
    co_await testing::ReadAll(b);  // wait for the session to end
    EXPECT_TRUE(server.seen->empty());
  });
}

// The 404 does not fail Establish, so the read gets past the response head and meets the end of an
// empty body, which shows as kEof.
TEST(H2Conn, WrongPathIsNotFoundAndReadsAsEnd) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto server = co_await StartServer(b, {.Path = "/right"});
    auto conn = co_await StreamH2Conn(Context::Background(), a, {.Hosts = {"h"}, .Path = "/wrong"});
    CO_ASSERT_TRUE(conn);
    std::byte x[4];
    auto r = co_await (*conn)->Read(x);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kEof)) << r.error().Message();
    (void)(*conn)->Close();
  });
}

// The context has ended before the call, so the set-up has to report the context's error whether
// or not the session itself could start.
TEST(H2Conn, CanceledContextFailsTheSetUp) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto conn = co_await StreamH2Conn(ctx, a, {.Hosts = {"h"}});
    CO_ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), "context canceled");
  });
}

// Hostile input: a header block beyond the limit ends only its own stream; bytes that break
// the framing end the connection with an HTTP/2 error.
TEST(H2Server, OversizedHeadersEndOnlyTheirStream) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto server = co_await StartServer(b, {.Path = "/p"});
    auto ex = co_await boost::asio::this_coro::executor;
    // A bare session is used because an H2Conn opens just one request, and this test needs two on
    // the same connection.
    auto session = mux::StartHttp2(a, mux::Role::kClient, {.auto_respond = false, .require_ok = false}, ex);
    CO_ASSERT_TRUE(session);
    mux::Headers base = {{":method", "PUT"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/p"}};
    auto fat = base;
    fat.emplace_back("x-padding", std::string(100'000, 'p'));
    auto bad = (*session)->Request(fat);
    // Sent after the oversized request on the same connection, so its echo shows that the
    // connection outlived the reset of the other stream.
    auto good = (*session)->Request(base);
    CO_ASSERT_TRUE(bad && good);
    auto bad_head = co_await (*bad)->Head();
    CO_ASSERT_FALSE(bad_head);
    EXPECT_NE(bad_head.error().Message().find("stream reset"), std::string::npos) << bad_head.error().Message();
    CO_ASSERT_TRUE(co_await (*good)->Write(Bytes("still fine")));
    std::string back(10, '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**good, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, "still fine");
    (*session)->Close();
  });
}

// Each case writes raw bytes with no client session in between. Those that test a frame begin with
// a valid preface and settings, so that it is the last frame that ends the connection.
TEST(H2Server, ForgedFramesEndTheConnection) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // The length is given because the bytes contain zeros; built from the bare literal, the string
  // would stop at the first one.
  const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
  std::vector<Case> cases = {
      {"no preface", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"data on an idle stream", preface + settings + std::string("\0\0\x03\0\0\0\0\0\x01xyz", 12)},
      {"frame beyond the size limit", preface + settings + std::string("\x7f\xff\xff\0\0\0\0\0\x01", 9) + "x"},
      {"garbage header block", preface + settings + std::string("\0\0\x04\x01\x05\0\0\0\x01\xff\xff\xff\xff", 13)},
  };
  for (auto& c : cases) {
    // Every case gets a fresh pair and server, as the one before has ended its connection.
    testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      auto server = co_await StartServer(b, {.Path = "/"});
      CO_ASSERT_TRUE(co_await a->Write(Bytes(c.bytes)));
      co_await testing::ReadAll(a);  // the server's settings and GOAWAY, then the end
      CO_ASSERT_TRUE(server.ended->has_value());
      CO_ASSERT_FALSE(**server.ended);
      EXPECT_NE((*server.ended)->error().Message().find("http2"), std::string::npos)
          << c.name << ": " << (*server.ended)->error().Message();
      // None of the inputs may reach a handler, not even those that open with a valid preface.
      EXPECT_TRUE(server.seen->empty()) << c.name;
    });
  }
}

}  // namespace
}  // namespace zelk::transport::http
