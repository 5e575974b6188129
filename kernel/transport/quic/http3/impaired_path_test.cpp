// Both directions against ngtcp2's example programs from Debian (packages ngtcp2-server and
// ngtcp2-client) over a path that drops 10% of the datagrams each way and reorders them over
// two wires of different delays (impaired_path.h): a 10 MiB HTTP/3 GET checked by digest each way, a
// resumption with 0-RTT, and the losses in the sender's statistics where the sender is ours.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/http3/client.h"
#include "kernel/transport/quic/impaired_path.h"

namespace zelk::quic::http3 {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;
namespace qt = zelk::quic::testing;
using qt::ImpairedPath;

// GETs a path over a new request stream: its status and body.
netio::Task<Result<std::pair<int, std::vector<uint8_t>>>> Get(Client& client, const std::string& path) {
  auto rs = co_await client.OpenRequest({.authority = "example.test", .path = path});
  if (!rs) co_return Fail(rs.error());
  if (auto c = (*rs)->CloseWrite(); !c) co_return Fail(c.error());
  auto resp = co_await (*rs)->ReadResponse();
  if (!resp) co_return Fail(resp.error());
  auto body = co_await qt::ReadAll(**rs);
  if (!body) co_return Fail(body.error());
  co_return std::pair{resp->status, std::move(*body)};
}

netio::Task<Result<std::shared_ptr<Connection>>> DialPeer(tls::testing::TestPki& pki, uint16_t port, Config config) {
  auto ex = co_await asio::this_coro::executor;
  auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address(ImpairedPath::kOurAddress), 0}));
  auto tls = pki.Config("example.test");
  tls->NextProtos = {"h3"};
  co_return co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address(ImpairedPath::kPeerAddress), port), tls,
                          config);
}

// A handshake's budget over this path: six tries of a lost flight (below).
constexpr std::chrono::seconds kHandshakeBudget{40};

TEST(ImpairedPath, OurClientGetsTenMebibytesFromNgtcpServerAndResumesWithZeroRtt) {
  ASSERT_EQ(::access(qt::kServerBinary, X_OK), 0) << "ngtcp2's server is not installed (package ngtcp2-server)";
  if (!qt::InOwnNetworkNamespace()) return;
  ImpairedPath path({});
  ASSERT_TRUE(path.Ready()) << path.Problem();
  tls::testing::TestPki pki;
  const auto leaf = pki.Files(pki.Leaf("P-256"), "server");
  const auto htdocs = path.Dir() / "htdocs";
  std::filesystem::create_directories(htdocs);
  const auto big = qt::TestBytes(10 << 20);
  const auto small = qt::TestBytes(20000);
  std::ofstream(htdocs / "big", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
  std::ofstream(htdocs / "small", std::ios::binary).write(reinterpret_cast<const char*>(small.data()), small.size());
  const uint16_t port = 4433;
  // BBR on ngtcp2's side: a loss-based sender would take minutes at 10% loss. Handshake budgets
  // that outlast the probes of a path losing a tenth of the datagrams each way, each try of a
  // lost Initial or Finished waiting twice as long as the one before (1, 2, 4, 8 s): 10 s, ours
  // and ngtcp2's default, gave four tries, and the resumption's one dial had no other. Now six
  // on both ends, and one dial for the first connection instead of five of 10 s, so that the
  // worst case of the CTest group of these cases (each budget spent: 40 + 30 + 20 + 40 + 30 s
  // here, 100 + 40 s in the case below, 60 s in the listener's peer case) stays within its
  // limit of 390 s.
  qt::PeerProgram server(
      path.InPeerNamespace({qt::kServerBinary, "-q", "--cc=bbr", "--handshake-timeout=40s", "-d", htdocs.string(),
                            ImpairedPath::kPeerAddress, std::to_string(port), leaf.second, leaf.first}),
      (path.Dir() / "server.log").string());
  ASSERT_TRUE(server.Started());
  auto server_log = [&] {
    const auto b = qt::ReadFileBytes(path.Dir() / "server.log");
    return std::string(b.begin(), b.end());
  };
  auto cache = std::make_shared<tls::ClientSessionCache>();
  const uint64_t dropped_before = path.Dropped();
  RunTask([&]() -> netio::Task<void> {
    Config config;
    config.session_cache = cache;
    config.handshake_timeout = kHandshakeBudget;
    // The server may still be starting: the dial's own probes of its first Initials outlast that.
    auto conn = co_await DialPeer(pki, port, config);
    if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << server_log();
    CO_ASSERT_TRUE(conn.has_value());
    auto client = co_await Client::New(*conn);
    CO_ASSERT_TRUE(client.has_value());
    const auto start = std::chrono::steady_clock::now();
    auto got = co_await Get(**client, "/big");
    if (!got) ADD_FAILURE() << got.error().Message() << "\n" << server_log();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 200);
    EXPECT_EQ(got->second.size(), big.size());
    EXPECT_EQ(qt::Sha256Hex(got->second), qt::Sha256Hex(big));
    const auto stats = (*conn)->GetStats();
    std::printf("10 MiB over 10%% loss in %.3f s; %llu packets received, %llu sent, %llu declared lost\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                static_cast<unsigned long long>(stats.packets_received),
                static_cast<unsigned long long>(stats.packets_sent),
                static_cast<unsigned long long>(stats.packets_lost));
    // Our side's losses too: some of its acknowledgements and requests went again.
    EXPECT_GT(stats.packets_lost, 0u);
    EXPECT_TRUE(co_await qt::WaitUntil([&] { return cache->Size() > 0; })) << "no ticket arrived";
    EXPECT_TRUE((*conn)->CloseWithError(error::kNoError, ""));
  });
  // About a tenth of what crossed the path was dropped: the download went through loss.
  EXPECT_GT(path.Dropped() - dropped_before, 500u);

  // Resumed with 0-RTT over the same path: the server takes the early data by the ticket;
  // whatever of it the path dropped goes again.
  RunTask([&]() -> netio::Task<void> {
    Config config;
    config.session_cache = cache;
    config.early_data = true;
    config.handshake_timeout = kHandshakeBudget;
    auto conn = co_await DialPeer(pki, port, config);
    if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << server_log();
    CO_ASSERT_TRUE(conn.has_value());
    auto client = co_await Client::New(*conn);
    CO_ASSERT_TRUE(client.has_value());
    auto got = co_await Get(**client, "/small");
    if (!got) ADD_FAILURE() << got.error().Message() << "\n" << server_log();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, small);
    CO_ASSERT_TRUE((co_await (*conn)->HandshakeComplete()).has_value());
    EXPECT_TRUE((*conn)->TlsState().did_resume);
    EXPECT_TRUE((*conn)->TlsState().early_data_accepted);
    EXPECT_GT((*conn)->GetStats().zero_rtt_packets_sent, 0u);
    EXPECT_TRUE((*conn)->CloseWithError(error::kNoError, ""));
  });
}

TEST(ImpairedPath, NgtcpClientGetsTenMebibytesFromOurServer) {
  ASSERT_EQ(::access(qt::kClientBinary, X_OK), 0) << "ngtcp2's client is not installed (package ngtcp2-client)";
  if (!qt::InOwnNetworkNamespace()) return;
  ImpairedPath path({});
  ASSERT_TRUE(path.Ready()) << path.Problem();
  tls::testing::TestPki pki;
  const auto body = qt::TestBytes(10 << 20);
  std::atomic<int64_t> address_changes{-1};
  std::promise<Stats> server_stats;
  auto stats_at_end = server_stats.get_future();
  qt::ServerThread st;
  // Budgets that outlast the probes of a path losing a tenth of the datagrams each way, each
  // try of a lost Initial or Finished waiting twice as long as the one before (1, 2, 4, 8 s):
  // ngtcp2's default 10 s for the handshake gave its Initial four tries, and the server's idle
  // time, which the client takes as its own once it sent its Finished, gave that three at 5 s.
  // Now six and five; a server whose client's CONNECTION_CLOSE was dropped still idles out
  // within the wait for its end below.
  Config server_config;
  server_config.idle_timeout = std::chrono::seconds(20);
  server_config.handshake_timeout = kHandshakeBudget;
  qt::StartServer(
      st, qt::ServerTls(pki),
      [&body, &address_changes, &server_stats](std::shared_ptr<Connection> conn) -> netio::Task<void> {
        // BBR, as on ngtcp2's side above; the stack's default would crawl at 10% loss.
        congestion::SetCongestionController(*conn, "bbr", 0, "");
        co_await qt::ServeHttp3(conn, &body, &address_changes);
        server_stats.set_value(conn->GetStats());
      },
      server_config, 0, ImpairedPath::kOurAddress);
  const auto download = path.Dir() / "download";
  std::filesystem::create_directories(download);
  const uint64_t dropped_before = path.Dropped();
  // The client's own budgets (its handshake, then the download) come first; a client that
  // outlives them is killed.
  const auto run = qt::RunPeer(
      path.InPeerNamespace({qt::kClientBinary, "-q", "--exit-on-all-streams-close", "--download=" + download.string(),
                            "--timeout=30s", "--handshake-timeout=40s", ImpairedPath::kOurAddress,
                            std::to_string(st.port), "https://example.test/file"}),
      (path.Dir() / "client.log").string(), std::chrono::seconds(100));
  EXPECT_TRUE(run.exited_ok) << run.log;
  const auto got = qt::ReadFileBytes(download / "file");
  EXPECT_EQ(got.size(), body.size()) << run.log;
  EXPECT_EQ(qt::Sha256Hex(got), qt::Sha256Hex(body));
  EXPECT_GT(path.Dropped() - dropped_before, 500u);
  ASSERT_EQ(stats_at_end.wait_for(std::chrono::seconds(40)), std::future_status::ready) << "the connection did not end";
  const auto stats = stats_at_end.get();
  std::printf("our server: %llu packets sent, %llu declared lost, %llu bytes lost\n",
              static_cast<unsigned long long>(stats.packets_sent), static_cast<unsigned long long>(stats.packets_lost),
              static_cast<unsigned long long>(stats.bytes_lost));
  // Loss recovery at work: a share of what we sent was declared lost and sent again.
  EXPECT_GT(stats.packets_lost, stats.packets_sent / 40);
  EXPECT_GT(stats.bytes_lost, 0u);
}

}  // namespace
}  // namespace zelk::quic::http3
