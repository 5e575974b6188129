// The authentication token on a real QUIC connection: both ends compute the same 32 bytes,
// and another password or user gives others.
#include "kernel/transport/tuic/v5/token.h"

#include <future>

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::tuic::v5 {
namespace {

using zelk::testing::RunTask;
namespace qt = zelk::quic::testing;

constexpr std::array<std::byte, 16> kUser = {std::byte(0x3b), std::byte(0x98), std::byte(0x00), std::byte(0x7f),
                                             std::byte(0x11), std::byte(0x22), std::byte(0x43), std::byte(0x44),
                                             std::byte(0x95), std::byte(0x66), std::byte(0x77), std::byte(0x88),
                                             std::byte(0x99), std::byte(0xaa), std::byte(0xbb), std::byte(0x00)};

TEST(TuicToken, BothEndsOfAConnectionAgree) {
  tls::testing::TestPki pki;
  std::promise<std::optional<std::array<std::byte, 32>>> server_token;
  auto from_server = server_token.get_future();
  qt::ServerThread st;
  qt::StartServer(st, qt::ServerTls(pki), [&server_token](std::shared_ptr<quic::Connection> conn) -> netio::Task<void> {
    co_await conn->HandshakeComplete();
    auto t = GenToken(*conn, kUser, "secret");
    server_token.set_value(t ? std::optional(*t) : std::nullopt);
    (void)co_await conn->AcceptStream(true);
  });
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await qt::DialLocal(pki, st.port);
    CO_ASSERT_TRUE(conn.has_value());
    auto token = GenToken(**conn, kUser, "secret");
    CO_ASSERT_TRUE(token.has_value());
    // Waited for without blocking this thread: the server's handshake may still need what this
    // connection sends from it.
    CO_ASSERT_TRUE(co_await qt::WaitUntil(
        [&] { return from_server.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(std::optional(*token), from_server.get());
    auto other_password = GenToken(**conn, kUser, "secreT");
    CO_ASSERT_TRUE(other_password.has_value());
    EXPECT_NE(*other_password, *token);
    auto other_user = kUser;
    other_user[0] = std::byte(0x3c);
    auto other = GenToken(**conn, other_user, "secret");
    CO_ASSERT_TRUE(other.has_value());
    EXPECT_NE(*other, *token);
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
}

}  // namespace
}  // namespace zelk::tuic::v5
