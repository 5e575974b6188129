// Our server: against ngtcp2's example client from Debian (package ngtcp2-client,
// /usr/bin/gtlsclient) fetching a file over HTTP/3 with key updates, and against our own
// client for what that client does not exercise (datagrams, echo, the exporter).
#include "kernel/transport/quic/listener.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/datagram_batch.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/congestion/brutal.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

// ngtcp2's client with key updates; with a NAT rebinding after the handshake (a new local
// port without path validation) while it uploads a request body, which our server follows;
// migrating on purpose (a new port, one of the connection IDs our server issued, the new path
// validated); and through a server that validates addresses with a Retry first.
// (A client that only downloads when its port changes sends nothing the server could follow.)
TEST(ListenerPeer, NgtcpClientFetchesAFileWithKeyUpdatesAndARebinding) {
  if (::access(testing::kClientBinary, X_OK) != 0)
    GTEST_SKIP() << "ngtcp2's client " << testing::kClientBinary << " is not installed (package ngtcp2-client)";
  struct Case {
    std::vector<std::string> options;
    int64_t address_changes;
    bool retry = false;
  } cases[] = {
      {{"--key-update=200ms"}, 0},
      {{"--change-local-addr=100ms", "--nat-rebinding", "--data=UPLOAD"}, 1},
      {{"--change-local-addr=100ms", "--data=UPLOAD"}, 1},
      {{"--key-update=300ms"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : "") + (c.retry ? " retry" : ""));
    tls::testing::TestPki pki;
    const auto body = testing::TestBytes(3 << 20);
    std::atomic<int64_t> address_changes{-1};
    testing::ServerThread st;
    Config server;
    server.retry = c.retry;
    testing::StartServer(
        st, testing::ServerTls(pki),
        [&body, &address_changes](std::shared_ptr<Connection> conn) {
          return testing::ServeHttp3(conn, &body, &address_changes);
        },
        server);

    const auto download = pki.Dir() / "download";
    std::filesystem::create_directories(download);
    const std::string log = (pki.Dir() / "client.log").string();
    std::vector<std::string> argv = {testing::kClientBinary, "-q", "--exit-on-all-streams-close",
                                     "--download=" + download.string(), "--timeout=10s"};
    const auto upload = pki.Dir() / "upload";
    if (std::find(c.options.begin(), c.options.end(), "--data=UPLOAD") != c.options.end()) {
      // Large enough that the upload still runs when the port changes, however fast the path.
      const auto upload_body = testing::TestBytes(16 << 20);
      std::ofstream(upload, std::ios::binary)
          .write(reinterpret_cast<const char*>(upload_body.data()), upload_body.size());
    }
    for (auto o : c.options) argv.push_back(o == "--data=UPLOAD" ? "--data=" + upload.string() : o);
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(st.port), "https://example.test/file"});
    const auto run = testing::RunPeer(argv, log);
    const std::string& client_log = run.log;
    EXPECT_TRUE(run.exited_ok) << client_log;
    const auto got = testing::ReadFileBytes(download / "file");
    EXPECT_EQ(got.size(), body.size()) << client_log;
    EXPECT_EQ(testing::Sha256Hex(got), testing::Sha256Hex(body));
    for (int i = 0; i < 200 && address_changes.load() < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(address_changes.load(), c.address_changes);
  }
}

// A writer may leave unacknowledged what the peer's credit allows, not only its own receive
// window: with the server's thread stopped (nothing acknowledged), a megabyte is taken at once
// by a client whose own window is 64 KiB, and arrives whole once the server runs again.
TEST(ListenerLoopback, AWriterHoldsWhatThePeersCreditAllows) {
  tls::testing::TestPki pki;
  Config server;
  server.stream_window = 4 << 20;
  server.connection_window = 8 << 20;
  testing::ServerThread st;
  testing::StartServer(
      st, testing::ServerTls(pki),
      [](std::shared_ptr<Connection> conn) { return testing::EchoStreams(std::move(conn), nullptr); }, server);
  Config client;
  client.stream_window = 64 << 10;
  const auto payload = testing::TestBytes(1 << 20);
  std::promise<void> release, written;
  std::atomic<bool> held_in_time{false};
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await testing::DialLocal(pki, st.port, client);
    CO_ASSERT_TRUE(conn.has_value());
    const std::vector<uint8_t> hello = {'h', 'i'};
    auto first = co_await testing::EchoThrough(**conn, hello);  // the handshake is confirmed
    CO_ASSERT_TRUE(first.has_value());
    std::promise<void> stopped;
    boost::asio::post(st.io, [&stopped, done = release.get_future()]() mutable {
      stopped.set_value();
      done.wait();
    });
    stopped.get_future().wait();
    // The server runs again once the write returned, or after a bound that a writer waiting
    // for acknowledgments reaches.
    std::thread watchdog([&] {
      held_in_time = written.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      release.set_value();
    });
    auto s = co_await (*conn)->OpenStream(true);
    CO_ASSERT_TRUE(s.has_value());
    auto w = co_await (*s)->Write(std::as_bytes(std::span(payload)));
    written.set_value();
    watchdog.join();
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(held_in_time.load());
    CO_ASSERT_TRUE((*s)->CloseWrite().has_value());
    auto echoed = co_await testing::ReadAll(**s);
    CO_ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(testing::Sha256Hex(*echoed), testing::Sha256Hex(payload));
  });
}

TEST(ListenerLoopback, EchoDatagramsKeyUpdateAndExporterInBothVersions) {
  for (uint32_t version : {wire::kVersion1, wire::kVersion2}) {
    SCOPED_TRACE(version);
    tls::testing::TestPki pki;
    Config config;
    config.version = version;
    config.max_datagram_frame_size = 1400;
    std::promise<std::vector<uint8_t>> server_export;
    auto exported = server_export.get_future();
    testing::ServerThread st;
    auto handle = [&server_export](std::shared_ptr<Connection> conn) -> netio::Task<void> {
      server_export.set_value(*conn->ExportKeyingMaterial("EXPORTER-zelk", {}, 32));
      auto s = co_await conn->AcceptStream(true);
      if (!s) co_return;
      auto all = co_await testing::ReadAll(**s);
      if (all) {
        (void)co_await (*s)->Write(std::as_bytes(std::span(*all)));
        (void)(*s)->CloseWrite();
      }
      for (;;) {
        auto d = co_await conn->ReceiveDatagram();
        if (!d) co_return;
        (void)conn->SendDatagram(std::as_bytes(std::span(*d)));
      }
    };
    testing::StartServer(st, testing::ServerTls(pki), handle, config);  // datagrams on, too

    const auto payload = testing::TestBytes(1 << 20);
    RunTask([&]() -> netio::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
      auto tls = pki.Config("example.test");
      tls->NextProtos = {"h3"};
      auto conn =
          co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port), tls, config);
      if (!conn) ADD_FAILURE() << conn.error().Message();
      CO_ASSERT_TRUE(conn.has_value());
      auto echoed = co_await testing::EchoThrough(**conn, payload);
      if (!echoed) ADD_FAILURE() << echoed.error().Message();
      CO_ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(testing::Sha256Hex(*echoed), testing::Sha256Hex(payload));
      // After the echo the handshake is confirmed: a key update, then datagrams under new keys.
      EXPECT_TRUE((*conn)->UpdateKeys().has_value());
      const std::vector<uint8_t> hello = {'p', 'i', 'n', 'g'};
      for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE((*conn)->SendDatagram(std::as_bytes(std::span(hello))).has_value());
      auto d = co_await (*conn)->ReceiveDatagram();
      CO_ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d, hello);
      const std::vector<uint8_t> too_big(2000, 1);
      auto refused = (*conn)->SendDatagram(std::as_bytes(std::span(too_big)));
      CO_ASSERT_FALSE(refused.has_value());
      // The largest payload is reported, taken whole, and one byte more is refused naming it.
      const size_t largest = (*conn)->MaxDatagramPayload();
      EXPECT_TRUE(IsDatagramTooLarge(refused.error()));
      EXPECT_EQ(refused.error().Message(), fmt::format("quic: datagram too large: the path takes {} bytes", largest));
      EXPECT_GT(largest, 1100u);
      EXPECT_LT(largest, 1400u - 3 + 1);
      const std::vector<uint8_t> exact(largest, 2), over(largest + 1, 3);
      EXPECT_TRUE((*conn)->SendDatagram(std::as_bytes(std::span(exact))).has_value());
      auto one_more = (*conn)->SendDatagram(std::as_bytes(std::span(over)));
      CO_ASSERT_FALSE(one_more.has_value());
      EXPECT_TRUE(IsDatagramTooLarge(one_more.error()));
      EXPECT_EQ(*(*conn)->ExportKeyingMaterial("EXPORTER-zelk", {}, 32), exported.get());
      EXPECT_EQ((*conn)->GetStats().key_updates, 1u);
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
  }
}

// An idle connection whose client sends keep-alive PINGs outlives both idle time-outs; without
// them it ends with the idle error.
TEST(ListenerLoopback, KeepAlivePingsHoldAnIdleConnectionOpen) {
  for (auto keep_alive : {std::chrono::milliseconds(150), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(keep_alive.count());
    tls::testing::TestPki pki;
    Config config;
    config.idle_timeout = std::chrono::milliseconds(600);
    testing::ServerThread st;
    testing::StartServer(
        st, testing::ServerTls(pki),
        [](std::shared_ptr<Connection> conn) -> netio::Task<void> { co_await testing::EchoStreams(conn, nullptr); },
        config);
    RunTask([&]() -> netio::Task<void> {
      Config client = config;
      client.keep_alive = keep_alive;
      auto conn = co_await testing::DialLocal(pki, st.port, client);
      CO_ASSERT_TRUE(conn.has_value());
      asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::milliseconds(1800));
      co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
      if (keep_alive.count() > 0) {
        EXPECT_FALSE((*conn)->CloseReason().has_value()) << (*conn)->CloseReason()->Message();
        const std::vector<uint8_t> hello = {'s', 't', 'i', 'l', 'l'};
        auto echoed = co_await testing::EchoThrough(**conn, hello);
        CO_ASSERT_TRUE(echoed.has_value());
        EXPECT_EQ(*echoed, hello);
        EXPECT_TRUE((*conn)->CloseWithError(0, ""));
      } else {
        CO_ASSERT_TRUE((*conn)->CloseReason().has_value());
        EXPECT_EQ((*conn)->CloseReason()->Message(), "quic: connection idle for too long: i/o timeout");
      }
    });
  }
}

// A controller of the caller's (Brutal at a fixed rate) installed on the server's connection:
// the download takes at least as long as the rate says, because 1-RTT packets leave at the
// pacer's pace rather than in one burst per window, and an eight times higher rate brings the
// same bytes sooner. A loaded machine only makes a download slower (a late wake-up loses the
// pacer's time beyond its burst, and the higher rate's download may take all the CPU it gets),
// so the upper bound only catches a stall; the lower rate's 2 s leave room for the other's CPU.
TEST(ListenerLoopback, TheInstalledControllersPacerSetsTheRate) {
  constexpr size_t kSize = 512 << 10;
  const int64_t rates[] = {256 << 10, 2 << 20};  // bytes per second, below what loopback carries under the sanitizers
  std::vector<double> took;
  for (const int64_t rate : rates) {
    SCOPED_TRACE(rate);
    tls::testing::TestPki pki;
    const auto body = testing::TestBytes(kSize);
    testing::ServerThread st;
    auto handle = [&body, rate](std::shared_ptr<Connection> conn) -> netio::Task<void> {
      conn->SetCongestionController(std::make_unique<congestion::BrutalSender>(rate));
      auto s = co_await conn->AcceptStream(true);
      if (!s) co_return;
      (void)co_await testing::ReadAll(**s);
      (void)co_await (*s)->Write(std::as_bytes(std::span(body)));
      (void)(*s)->CloseWrite();
      (void)co_await conn->AcceptStream(true);  // until the client closes
    };
    testing::StartServer(st, testing::ServerTls(pki), handle);
    RunTask([&]() -> netio::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
      auto tls = pki.Config("example.test");
      tls->NextProtos = {"h3"};
      auto conn = co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port), tls, {});
      CO_ASSERT_TRUE(conn.has_value());
      auto s = co_await (*conn)->OpenStream(true);
      CO_ASSERT_TRUE(s.has_value());
      CO_ASSERT_TRUE((*s)->CloseWrite().has_value());
      const auto start = std::chrono::steady_clock::now();
      auto got = co_await testing::ReadAll(**s);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_EQ(testing::Sha256Hex(*got), testing::Sha256Hex(body));
      std::printf("%zu bytes at %lld B/s in %.3f s (%.1f MB/s)\n", kSize, static_cast<long long>(rate), seconds,
                  kSize / seconds / 1e6);
      const double paced = static_cast<double>(kSize) / static_cast<double>(rate);
      // The first burst (ten datagrams) and the first window leave unpaced.
      EXPECT_GE(seconds, 0.75 * paced);
      EXPECT_LE(seconds, 10 * paced + 5);
      took.push_back(seconds);
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
  }
  ASSERT_EQ(took.size(), 2u);
  // Eight times the rate: a pacer held at one rate gives two equal times, and half leaves a loaded
  // machine four times the second download's own share.
  EXPECT_LT(took[1], 0.5 * took[0]) << "the higher rate brings the bytes sooner";
}

// Controllers chosen by name on a live connection (what the QUIC-based outbounds and inbounds
// configure), seen in the congestion window the connection reports right after the choice.
TEST(ListenerLoopback, ControllersChosenByNameTakeOverTheConnection) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  auto handle = [](std::shared_ptr<Connection> conn) -> netio::Task<void> {
    (void)co_await conn->AcceptStream(true);  // until the client closes
  };
  testing::StartServer(st, testing::ServerTls(pki), handle);
  struct Case {
    const char* name;
    int64_t cwnd;
    size_t packet_size;       // configured
    int64_t expected_window;  // 0: unchanged
  } cases[] = {
      {"bbr", 10, 1280, 10 * 1280},    {"bbr", 0, 1400, 32 * 1400},      {"bbr_prime_v1", 5, 1400, 5 * 1280},
      {"cubic", 100, 1300, 32 * 1300}, {"new_reno", 7, 1280, 32 * 1280}, {"BBR", 10, 1280, 0},
      {"bbr-prime-v2", 10, 1280, 0},   {"bbr_prime", 10, 1280, 0},       {"", 10, 1280, 0},
  };
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto tls = pki.Config("example.test");
    tls->NextProtos = {"h3"};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cwnd));
      auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
      Config config;
      config.initial_packet_size = c.packet_size;
      auto conn =
          co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port), tls, config);
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_EQ((*conn)->InitialPacketSize(), static_cast<int64_t>(c.packet_size));
      const auto before = (*conn)->GetStats().congestion_window;
      congestion::SetCongestionController(**conn, c.name, c.cwnd, "");
      const auto after = (*conn)->GetStats().congestion_window;
      EXPECT_EQ(after, c.expected_window ? static_cast<uint64_t>(c.expected_window) : before);
      // The connection still carries data under the chosen controller.
      auto s = co_await (*conn)->OpenStream(true);
      CO_ASSERT_TRUE(s.has_value());
      const auto payload = testing::TestBytes(64 * 1024);
      CO_ASSERT_TRUE((co_await (*s)->Write(std::as_bytes(std::span(payload)))).has_value());
      CO_ASSERT_TRUE((*s)->CloseWrite().has_value());
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    }
  });
}

// A client socket that moves to a new local port after `after` datagrams and closes the old
// one, as a NAT rebinding or a port hop beneath the connection would look to the server.
class RebindingPacketConn final : public netio::PacketConn {
 public:
  RebindingPacketConn(asio::any_io_executor ex, int after) : ex_(std::move(ex)), after_(after), cur_(NewSocket()) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      auto s = cur_;
      auto r = co_await s->ReadFrom(p);
      if (!r && s != cur_) continue;  // the old socket closed under the read
      co_return r;
    }
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    if (++writes_ == after_) {
      auto old = std::exchange(cur_, NewSocket());
      (void)old->Close();
    }
    return cur_->WriteTo(p, to);
  }
  Result<void> Close() override { return cur_->Close(); }
  netio::Addr LocalAddr() const override { return cur_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return cur_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return cur_->SetWriteDeadline(t); }

 private:
  netio::PacketConnPtr NewSocket() {
    return netio::NewUdpConn(asio::ip::udp::socket(ex_, {asio::ip::make_address("127.0.0.1"), 0}));
  }
  asio::any_io_executor ex_;
  int after_;
  int writes_ = 0;
  netio::PacketConnPtr cur_;
};

TEST(ListenerLoopback, TheServerFollowsItsClientToANewAddress) {
  tls::testing::TestPki pki;
  std::promise<Stats> server_stats;
  auto stats = server_stats.get_future();
  testing::ServerThread st;
  auto handle = [&server_stats](std::shared_ptr<Connection> conn) -> netio::Task<void> {
    auto s = co_await conn->AcceptStream(true);
    if (!s) co_return;
    auto all = co_await testing::ReadAll(**s);
    if (all) (void)co_await (*s)->Write(std::as_bytes(std::span(*all)));
    (void)(*s)->CloseWrite();
    (void)co_await conn->AcceptStream(true);  // until the client closes
    server_stats.set_value(conn->GetStats());
  };
  testing::StartServer(st, testing::ServerTls(pki), handle);
  const auto payload = testing::TestBytes(1 << 20);
  RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = std::make_shared<RebindingPacketConn>(ex, 300);  // in the middle of the upload
    auto tls = pki.Config("example.test");
    tls->NextProtos = {"h3"};
    Config config;
    config.idle_timeout = std::chrono::milliseconds(3000);  // a server left behind fails quickly
    auto conn =
        co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port), tls, config);
    CO_ASSERT_TRUE(conn.has_value());
    auto echoed = co_await testing::EchoThrough(**conn, payload);
    if (!echoed) ADD_FAILURE() << echoed.error().Message();
    CO_ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(testing::Sha256Hex(*echoed), testing::Sha256Hex(payload));
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
  ASSERT_EQ(stats.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(stats.get().peer_address_changes, 1u);
}

// Bulk data leaves in batches of datagrams per system call (UDP GSO) unless the connection's
// configuration or the process's switch turns that off.
TEST(ListenerLoopback, GsoIsTurnedOffByTheConfigurationOrTheProcessSwitch) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  testing::StartServer(st, testing::ServerTls(pki),
                       [](std::shared_ptr<Connection> c) { return testing::EchoStreams(c, nullptr); });
  const auto payload = testing::TestBytes(2 << 20);
  struct Case {
    const char* why;
    bool config_off, process_off;
  } cases[] = {{"on", false, false}, {"Config::disable_gso", true, false}, {"the process switch", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const bool expect_segmented = !c.config_off && !c.process_off;
    netio::SetSegmentingDisabled(c.process_off);
    uint64_t segmented = 0;
    RunTask([&]() -> netio::Task<void> {
      Config config;
      config.disable_gso = c.config_off;
      auto conn = co_await testing::DialLocal(pki, st.port, config);
      CO_ASSERT_TRUE(conn.has_value());
      auto echoed = co_await testing::EchoThrough(**conn, payload);
      CO_ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(echoed->size(), payload.size());
      segmented = (*conn)->GetStats().segmented_sends;
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });
    netio::SetSegmentingDisabled(false);
    if (expect_segmented && segmented == 0) GTEST_SKIP() << "the kernel does not segment UDP here";
    EXPECT_EQ(segmented > 0, expect_segmented) << segmented;
  }
}

// Closed from another thread, the listener sends each connection its CONNECTION_CLOSE before
// the socket shuts: the client learns of the end at once, not at its idle time-out (60 s here).
TEST(ListenerLoopback, ClosingTheListenerEndsItsConnectionsAtOnce) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  auto strand = asio::make_strand(st.io);
  asio::ip::udp::socket sock(strand, {asio::ip::make_address("127.0.0.1"), 0});
  st.port = sock.local_endpoint().port();
  st.socket = netio::NewUdpConn(std::move(sock));
  Config config;
  config.idle_timeout = std::chrono::seconds(60);
  std::promise<std::shared_ptr<Listener>> made;
  asio::co_spawn(
      strand,
      [](netio::PacketConnPtr pc, std::shared_ptr<const tls::ServerConfig> tls, Config config,
         std::promise<std::shared_ptr<Listener>>* made) -> netio::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = co_await Listener::Listen(pc, std::move(tls), config);
        made->set_value(l ? *l : nullptr);
        if (!l) co_return;
        for (;;) {
          auto conn = co_await (*l)->Accept();
          if (!conn) break;
          asio::co_spawn(ex, testing::EchoStreams(*conn, nullptr), asio::detached);
        }
      }(st.socket, testing::ServerTls(pki), config, &made),
      asio::detached);
  st.thread = std::thread([&io = st.io] { io.run(); });
  auto listener = made.get_future().get();
  ASSERT_TRUE(listener);
  RunTask([&]() -> netio::Task<void> {
    Config client;
    client.idle_timeout = std::chrono::seconds(60);
    auto conn = co_await testing::DialLocal(pki, st.port, client);
    CO_ASSERT_TRUE(conn.has_value());
    CO_ASSERT_TRUE((co_await testing::EchoThrough(**conn, {'u', 'p'})).has_value());
    CO_ASSERT_TRUE(listener->Close().has_value());
    const bool ended =
        co_await testing::WaitUntil([&] { return (*conn)->CloseReason().has_value(); }, std::chrono::seconds(20));
    CO_ASSERT_TRUE(ended);
    EXPECT_NE((*conn)->CloseReason()->Message().find("server closing"), std::string::npos)
        << (*conn)->CloseReason()->Message();
  });
  listener.reset();
}

}  // namespace
}  // namespace zelk::quic
