// Our client against our server over loopback: HTTP/2 in clear, HTTP/2 over TLS, and a TLS
// server that speaks only HTTP/1.1 (learnt by the client); small and large transfers both
// ways, and the client's requests as the server sees them.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mekya/test_support.h"

namespace zelk::mekya {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::Pattern;

// Writes msg from its own task and reads as much back.
netio::Task<Result<std::string>> RoundTripThrough(netio::ConnPtr c, std::string msg) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      ex, [c, msg]() -> netio::Task<void> { (void)co_await c->Write(Bytes(msg)); }, boost::asio::detached);
  std::string back(msg.size(), '\0');
  if (auto r = co_await netio::ReadFull(*c, std::as_writable_bytes(std::span(back))); !r) co_return Fail(r.error());
  co_return back;
}

// Ends whatever a case started when it returns, early or not: after a failed assertion the
// server's, the client's and the streams' tasks would otherwise keep the run going until its
// time-out instead of letting it report the failure.
struct CaseParts {
  std::optional<testing::LoopbackServer> server;
  std::unique_ptr<Client> client;
  std::vector<netio::ConnPtr> streams;
  ~CaseParts() {
    for (const auto& s : streams) testing::CloseNow(s);
    if (client) (void)client->Close();
    if (server) server->Close();
  }
};

struct TransportCase {
  const char* name;
  std::vector<std::string> serverALPN, clientALPN;
  int dialsAfterFirst;  // dials the first exchange needs
};

TEST(MekyaEndToEnd, CarriesBytesBothWays) {
  const TransportCase cases[] = {
      {"h2c", {}, {}, 1},
      {"h2 over TLS", {"h2", "http/1.1"}, {"h2", "http/1.1"}, 1},
      {"learnt http/1.1", {"http/1.1"}, {"h2", "http/1.1"}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto cfg = testing::FastConfig();
      auto srv = co_await testing::StartServer(cfg, tc.serverALPN);
      CO_ASSERT_TRUE(srv);
      CaseParts parts;
      parts.server = *srv;
      auto dials = std::make_shared<std::atomic<int>>(0);
      cfg.URL = "https://example.test:" + std::to_string(srv->Addr().port) + "/mekya";
      auto made = NewClient(Context(), testing::DialTo(srv->Addr(), tc.clientALPN, dials), cfg);
      CO_ASSERT_TRUE(made);
      parts.client = std::move(*made);
      Client* client = parts.client.get();
      EXPECT_EQ(client->URL(), cfg.URL);

      auto c = co_await client->Dial(Context());
      CO_ASSERT_TRUE(c);
      parts.streams.push_back(*c);
      auto small = co_await RoundTripThrough(*c, "hello over mekya");
      if (!small) ADD_FAILURE() << small.error().Message();
      CO_ASSERT_TRUE(small);
      EXPECT_EQ(*small, "hello over mekya");
      EXPECT_GE(dials->load(), tc.dialsAfterFirst);
      EXPECT_EQ((*c)->RemoteAddr().String(), srv->Addr().String());

      const std::string large = Pattern(600 * 1024, 7);
      auto back = co_await RoundTripThrough(*c, large);
      if (!back) ADD_FAILURE() << back.error().Message();
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == large);

      // A second stream is a second session: both work side by side.
      auto d = co_await client->Dial(Context());
      CO_ASSERT_TRUE(d);
      parts.streams.push_back(*d);
      auto other = co_await RoundTripThrough(*d, Pattern(40000, 3));
      if (!other) ADD_FAILURE() << other.error().Message();
      CO_ASSERT_TRUE(other);
      EXPECT_TRUE(*other == Pattern(40000, 3));
      EXPECT_EQ(srv->listener->Handler()->Sessions(), 2u);

      testing::CloseNow(*c);
      testing::CloseNow(*d);
      EXPECT_TRUE(client->Close());
      auto late = co_await client->Dial(Context());
      EXPECT_FALSE(late);
      if (!late) EXPECT_EQ(late.error().Message(), "context canceled");
      srv->Close();
    });
  }
}

TEST(MekyaEndToEnd, ClosedListenerRefusesAccept) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto srv = co_await testing::StartServer(testing::FastConfig(), {}, false);
    CO_ASSERT_TRUE(srv);
    EXPECT_EQ(srv->listener->LocalAddr().String(), srv->Addr().String());
    EXPECT_TRUE(srv->listener->Close());
    EXPECT_TRUE(srv->listener->Close());
    auto a = co_await srv->listener->Accept();
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "use of closed network connection");
  });
}

}  // namespace
}  // namespace zelk::mekya
