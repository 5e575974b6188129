// Session resumption and 0-RTT on our server: ngtcp2's example client from Debian (package
// ngtcp2-client) resuming with the session and transport parameters it saved, its request in
// 0-RTT taken or refused; and our client against our server through a relay that holds the
// server's answers until the client's 0-RTT data left, refused whenever the server cannot
// take it (early data off, lower limits, another ticket key).
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

// What our server saw of each connection, from the listener's thread.
struct Seen {
  std::mutex mu;
  int connections = 0, ended = 0;
  bool resumed = false, early = false;
  uint64_t zero_rtt_received = 0;

  void Accepted(const Connection& conn) {
    std::lock_guard lock(mu);
    ++connections;
    resumed = conn.TlsState().did_resume;
    early = conn.TlsState().early_data_accepted;
  }
  void Ended(const Connection& conn) {
    std::lock_guard lock(mu);
    ++ended;
    zero_rtt_received = conn.GetStats().zero_rtt_packets_received;
  }
  bool AllEnded() {
    std::lock_guard lock(mu);
    return connections > 0 && ended == connections;
  }
};

Config ServerConfig(bool early, uint64_t stream_window = 1 << 20) {
  Config c;
  c.early_data = early;
  c.session_tickets = true;
  c.ticket_key.assign(32, 0x42);
  c.stream_window = stream_window;
  return c;
}

TEST(EarlyDataPeer, NgtcpClientResumesWithZeroRttTakenOrRefused) {
  if (::access(testing::kClientBinary, X_OK) != 0)
    GTEST_SKIP() << "ngtcp2's client " << testing::kClientBinary << " is not installed (package ngtcp2-client)";
  tls::testing::TestPki pki;
  const auto body = testing::TestBytes(200000);
  const auto session = pki.Dir() / "session";
  const auto params = pki.Dir() / "params";
  struct Run {
    const char* why;
    bool server_early;
    bool resumed, early;
  } runs[] = {
      {"first connection: a ticket", true, false, false},
      {"resumed, 0-RTT taken", true, true, true},
      // The first run's ticket allowed early data; this server, with the same ticket key,
      // resumes the session but refuses the 0-RTT request, which ngtcp2 sends again.
      {"resumed, 0-RTT refused", false, true, false},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.why);
    Seen seen;
    std::atomic<int64_t> changes{-1};
    {
      testing::ServerThread st;
      testing::StartServer(
          st, testing::ServerTls(pki),
          [&](std::shared_ptr<Connection> conn) -> netio::Task<void> {
            seen.Accepted(*conn);
            co_await testing::ServeHttp3(conn, &body, &changes);
            seen.Ended(*conn);
          },
          ServerConfig(r.server_early));
      const auto download = pki.Dir() / "download";
      std::filesystem::remove_all(download);
      std::filesystem::create_directories(download);
      const std::string log = (pki.Dir() / "client.log").string();
      const auto run = testing::RunPeer(
          {testing::kClientBinary, "-q", "--exit-on-all-streams-close", "--download=" + download.string(),
           "--timeout=10s", "--session-file=" + session.string(), "--tp-file=" + params.string(), "127.0.0.1",
           std::to_string(st.port), "https://example.test/file"},
          (pki.Dir() / "client.log").string());
      EXPECT_TRUE(run.exited_ok) << run.log;
      EXPECT_EQ(testing::Sha256Hex(testing::ReadFileBytes(download / "file")), testing::Sha256Hex(body)) << run.log;
      for (int i = 0; i < 1000 && !seen.AllEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(session));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.connections, 1);
    EXPECT_EQ(seen.resumed, r.resumed);
    EXPECT_EQ(seen.early, r.early);
    EXPECT_EQ(seen.zero_rtt_received > 0, r.early);
  }
}

// Echoes each stream of the connection back to its client.
netio::Task<void> Echo(std::shared_ptr<Connection> conn, Seen* seen) {
  seen->Accepted(*conn);
  co_await testing::EchoStreams(conn, nullptr);
  seen->Ended(*conn);
}

netio::Task<Result<std::shared_ptr<Connection>>> DialThrough(tls::testing::TestPki& pki, uint16_t port,
                                                             std::shared_ptr<tls::ClientSessionCache> cache,
                                                             bool early) {
  Config config;
  config.session_cache = std::move(cache);
  config.early_data = early;
  co_return co_await testing::DialLocal(pki, port, config);
}

TEST(EarlyDataLoopback, ZeroRttTakenOrRefusedAndSentAgain) {
  struct Case {
    const char* why;
    Config second;  // the server the ticket is taken back to
    bool resumed, early;
  } cases[] = {
      {"taken", ServerConfig(true), true, true},
      {"early data off", ServerConfig(false), true, false},
      {"lower stream window than the ticket's", ServerConfig(true, 1 << 16), true, false},
      {"another ticket key",
       [] {
         Config c = ServerConfig(true);
         c.ticket_key.assign(32, 0x43);
         return c;
       }(),
       false, false},
  };
  const auto payload = testing::TestBytes(300000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tls::testing::TestPki pki;
    auto cache = std::make_shared<tls::ClientSessionCache>();
    {
      Seen seen;
      testing::ServerThread st;
      testing::StartServer(
          st, testing::ServerTls(pki), [&](auto conn) { return Echo(conn, &seen); }, ServerConfig(true));
      RunTask([&]() -> netio::Task<void> {
        auto conn = co_await DialThrough(pki, st.port, cache, true);
        CO_ASSERT_TRUE(conn.has_value());
        EXPECT_FALSE((*conn)->TlsState().did_resume);
        EXPECT_EQ(((*conn)->GetStats().zero_rtt_packets_sent), 0u);
        auto echoed = co_await testing::EchoThrough(**conn, payload);
        CO_ASSERT_TRUE(echoed.has_value());
        EXPECT_TRUE(co_await testing::WaitUntil([&] { return cache->Size() > 0; })) << "no ticket arrived";
      });
    }
    Seen seen;
    testing::ServerThread st;
    testing::StartServer(
        st, testing::ServerTls(pki), [&](auto conn) { return Echo(conn, &seen); }, c.second);
    testing::ZeroRttGate gate(st.port);
    gate.Arm();
    RunTask([&]() -> netio::Task<void> {
      auto conn = co_await DialThrough(pki, gate.Port(), cache, true);
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_FALSE((*conn)->TlsState().handshake_complete);
      auto echoed = co_await testing::EchoThrough(**conn, payload);
      if (!echoed) ADD_FAILURE() << echoed.error().Message();
      CO_ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(testing::Sha256Hex(*echoed), testing::Sha256Hex(payload));
      CO_ASSERT_TRUE((co_await (*conn)->HandshakeComplete()).has_value());
      EXPECT_EQ((*conn)->TlsState().did_resume, c.resumed);
      EXPECT_EQ((*conn)->TlsState().early_data_accepted, c.early);
      const auto stats = (*conn)->GetStats();
      EXPECT_GT(stats.zero_rtt_packets_sent, 0u);
      EXPECT_EQ(stats.zero_rtt_packets_refused > 0, !c.early);
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
    // The server learns of the close from the client's CONNECTION_CLOSE: a loaded machine
    // may take seconds to get it there.
    for (int i = 0; i < 6000 && !seen.AllEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(seen.AllEnded()) << "the server's connections did not all end";
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.resumed, c.resumed);
    EXPECT_EQ(seen.early, c.early);
    EXPECT_EQ(seen.zero_rtt_received > 0, c.early);
  }
}

}  // namespace
}  // namespace zelk::quic
