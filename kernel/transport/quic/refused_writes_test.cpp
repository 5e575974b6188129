// Datagrams that the socket refuses for a moment: in a network namespace of the test's own, a
// firewall rule on the way out drops a share of the UDP datagrams, and each one dropped there
// fails its sendmsg with EPERM, as a full device queue fails it with ENOBUFS. The connection
// takes them as lost on the path and carries every byte.
#include <gtest/gtest.h>

#include <string>

#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

// Echoes a payload through a connection on loopback; "" when every byte came back and some
// writes were refused on the way.
std::string EchoWhileWritesAreRefused() {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  testing::StartServer(st, testing::ServerTls(pki), [](auto conn) { return testing::EchoStreams(conn, nullptr); });
  const auto payload = testing::TestBytes(400000);
  return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    // A handshake flight is lost whole now and then (15% of its datagrams are): the retries
    // back off from a second, so a 10 s limit fails a few runs in a hundred.
    Config config;
    config.handshake_timeout = std::chrono::seconds(60);
    auto conn = co_await testing::DialLocal(pki, st.port, config);
    if (!conn) co_return "dial: " + conn.error().Message();
    auto echoed = co_await testing::EchoThrough(**conn, payload);
    if (!echoed) co_return "echo: " + echoed.error().Message();
    if (testing::Sha256Hex(*echoed) != testing::Sha256Hex(payload)) co_return "the echo differs";
    const auto stats = (*conn)->GetStats();
    (void)(*conn)->CloseWithError(0, "");
    if (stats.datagrams_refused == 0) co_return "no write was refused: the rule did not take";
    co_return "";
  });
}

TEST(RefusedWrites, DatagramsTheSocketRefusesAreLostAndSentAgainNotTheEndOfTheConnection) {
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up", "nft add table inet zelkrefuse",
       "nft add chain inet zelkrefuse out '{ type filter hook output priority 0; }'",
       "nft add rule inet zelkrefuse out meta l4proto udp numgen random mod 100 '<' 15 drop"},
      [](const zelk::testing::Runner&) { return EchoWhileWritesAreRefused(); }, {"nft delete table inet zelkrefuse"});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::quic
