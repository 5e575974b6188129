#include "kernel/transport/gun/transport.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/gun/server.h"
#include "kernel/transport/gun/test_support.h"

namespace zelk::gun {
namespace {

std::vector<int64_t> Counts(const Client& c) {
  std::vector<int64_t> out;
  for (auto& t : c.Transports()) out.push_back(t->Count());
  return out;
}

TEST(GunClient, SpreadsStreamsByTheLimits) {
  struct Case {
    int max_connections, min_streams, max_streams;
    int dials;
    std::vector<int64_t> counts;
  };
  std::vector<Case> cases = {
      // Four share one connection, the fifth opens a second, then the less loaded one.
      {2, 4, 0, 7, {4, 3}},
      {2, 4, 0, 4, {4}},
      // No limits at all: one connection.
      {0, 0, 0, 5, {5}},
      // No connection limit and no stream limit: every busy pick opens a new one.
      {0, 1, 0, 3, {1, 1, 1}},
      {0, 0, 2, 5, {2, 2, 1}},
  };
  for (auto& c : cases) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto server = co_await testing::StartServer(
          NewServerHandler("", [](netio::ConnPtr conn) { return zelk::testing::Echo(std::move(conn)); }));
      Client client(c.max_connections, c.min_streams, c.max_streams,
                    [&] { return NewTransport(testing::DialTo(server.Addr()), std::nullopt, {.Host = "h"}); });
      std::vector<netio::ConnPtr> conns;
      for (int i = 0; i < c.dials; ++i) conns.push_back(*co_await client.Dial());
      EXPECT_EQ(Counts(client), c.counts) << c.max_connections << "/" << c.min_streams << "/" << c.max_streams;
      // Each stream works on the connection it was given.
      for (auto& conn : conns) {
        std::string_view msg = "hi";
        CO_ASSERT_TRUE(co_await conn->Write(std::as_bytes(std::span(msg))));
        char back[2];
        CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, std::as_writable_bytes(std::span(back))));
      }
      EXPECT_EQ(server.accepted->load(), int(c.counts.size()));
      for (auto& conn : conns) (void)conn->Close();
      EXPECT_EQ(Counts(client), std::vector<int64_t>(c.counts.size(), 0));
      (void)client.Close();
      EXPECT_TRUE(client.Transports().empty());
      server.Close();
    });
  }
}

}  // namespace
}  // namespace zelk::gun
