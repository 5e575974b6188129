/*
 * Tests the server handler with hand-made requests over a TCP pair, without the gun client.
 * ClientOf serves HTTP/2 on one end and opens a client session on the other, so a test can send
 * any method, path and content type and see the raw response head. The tests cover which requests
 * are taken and what a connection still does after its handler returned.
 */
#include "kernel/transport/gun/server.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::gun {
namespace {

using net::testconn::AsBytes;

// The handler installed before gun's: answers 418 and counts.
class Teapot final : public transport::http::H2Handler {
 public:
  netio::Task<void> Serve(transport::http::H2Request req) override {
    ++served;
    (void)req.stream->Respond(418, {});
    // Nothing here waits, so this statement is what makes the function a coroutine.
    co_return;
  }
  int served = 0;
};

// Serves b in a detached task on the caller's executor and returns the client session over a. Both
// ends must run at the same time, since each waits for what the other sends.
netio::Task<std::shared_ptr<mux::H2Session>> ClientOf(netio::ConnPtr a, netio::ConnPtr b,
                                                      transport::http::H2HandlerPtr handler) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, transport::http::ServeHTTP2(b, handler), boost::asio::detached);
  co_return *mux::StartHttp2(a, mux::Role::kClient, {.auto_respond = false, .require_ok = false}, ex);
}

// The names beginning with a colon come first because HTTP/2 requires pseudo-headers before
// ordinary fields.
mux::Headers Req(std::string method, std::string path, std::string type) {
  return {{":method", method}, {":scheme", "https"}, {":authority", "h"}, {":path", path}, {"content-type", type}};
}

TEST(GunServer, OnlyGrpcPostsToThePathAreServed) {
  struct Case {
    mux::Headers request;
    std::string status;
  };
  // Each refused case differs from an accepted one in a single point: the content type, the
  // method, or a slash after the path.
  std::vector<Case> cases = {
      {Req("POST", "/svc/Tun", "application/grpc"), "200"},  {Req("POST", "/svc/Tun", "application/grpc+proto"), "200"},
      {Req("POST", "/svc/Tun", "application/json"), "418"},  {Req("PUT", "/svc/Tun", "application/grpc"), "418"},
      {Req("POST", "/svc/Tun/", "application/grpc"), "418"},
  };
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto teapot = std::make_shared<Teapot>();
    // The teapot is passed as the next handler, so a 418 shows that the request was handed on and
    // not answered by gun itself.
    auto handler = NewServerHandler(
        "svc", [](netio::ConnPtr c) { return zelk::testing::Echo(std::move(c)); }, teapot);
    auto session = co_await ClientOf(a, b, handler);
    int teapots = 0;
    for (auto& c : cases) {
      auto s = session->Request(c.request);
      CO_ASSERT_TRUE(s);
      auto head = co_await (*s)->Head();
      CO_ASSERT_TRUE(head);
      EXPECT_EQ(*mux::FindHeader(*head, ":status"), c.status) << *mux::FindHeader(c.request, "content-type");
      if (c.status == "200") {
        EXPECT_EQ(*mux::FindHeader(*head, "content-type"), "application/grpc");
        EXPECT_EQ(*mux::FindHeader(*head, "te"), "trailers");
      } else {
        ++teapots;
      }
      (void)(*s)->Close();
    }
    // Equal counts mean that the three refused requests reached the teapot once each and the two
    // accepted ones did not.
    EXPECT_EQ(teapot->served, teapots);
    session->Close();
  });
}

TEST(GunServer, WritesAfterTheHandlerReturnedFail) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    // The slot is shared between the handler and the test, and keeps the connection alive after
    // the handler has returned.
    auto kept = std::make_shared<netio::ConnPtr>();
    auto handler = NewServerHandler("", [kept](netio::ConnPtr c) -> netio::Task<void> {
      *kept = c;
      // Taken from the request's connection.
      EXPECT_EQ(c->RemoteAddr().Host(), "127.0.0.1");
      // The client's port is picked by the system, so only its being set can be checked.
      EXPECT_NE(c->RemoteAddr().port, 0);
      EXPECT_EQ(c->LocalAddr().Host(), "127.0.0.1");
      co_return;
    });
    auto session = co_await ClientOf(a, b, handler);
    auto s = session->Request(Req("POST", "/GunService/Tun", "application/grpc"));
    CO_ASSERT_TRUE(s);
    CO_ASSERT_TRUE(co_await (*s)->Head());
    std::byte x[1];
    // Seeing the end also fixes the order: Serve has finished, so CloseWrapper ran before the late
    // write below.
    auto end = co_await (*s)->Read(x);  // the response ends with the handler
    CO_ASSERT_FALSE(end);
    CO_ASSERT_TRUE(*kept != nullptr);
    auto w = co_await (*kept)->Write(AsBytes("late"));
    CO_ASSERT_FALSE(w);
    // This is the text of ErrNetClosing, which the wrapper returns without passing the write on.
    EXPECT_EQ(w.error().Message(), "use of closed network connection");
    session->Close();
  });
}

}  // namespace
}  // namespace zelk::gun
