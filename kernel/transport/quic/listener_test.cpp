// Our server: against ngtcp2's example client from Debian (package ngtcp2-client,
// /usr/bin/gtlsclient) fetching a file over HTTP/3 with key updates, and against our own
// client for what that client does not exercise (datagrams, echo, the exporter).
#include "kernel/transport/quic/listener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/tls/test_pki.h"
#include "kernel/transport/quic/test_support.h"

extern char** environ;

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

constexpr const char* kClientBinary = "/usr/bin/gtlsclient";

// Answers every request stream of a connection with ":status 200" and the body: just
// enough HTTP/3 (RFC 9114) for a client that fetches one file.
netio::Task<void> ServeHttp3(std::shared_ptr<Connection> conn, const std::vector<uint8_t>* body) {
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  std::vector<uint8_t> settings = {0x00, 0x04, 0x00};  // control stream, empty SETTINGS
  if (!co_await (*control)->Write(std::as_bytes(std::span(settings)))) co_return;
  for (;;) {
    auto req = co_await conn->AcceptStream(true);
    if (!req) co_return;
    auto request = co_await testing::ReadAll(**req);
    if (!request) continue;
    std::vector<uint8_t> response = {0x01, 0x03, 0x00, 0x00, 0xc0 | 25};  // HEADERS: :status 200
    response.push_back(0x00);                                            // DATA
    wire::Writer(response).Varint(body->size());
    response.insert(response.end(), body->begin(), body->end());
    if (!co_await (*req)->Write(std::as_bytes(std::span(response)))) continue;
    (void)(*req)->CloseWrite();
  }
}

// A listener on a thread of its own, whose io_context outlives everything made on it.
struct ServerThread {
  asio::io_context io;
  std::thread thread;
  netio::PacketConnPtr socket;  // closed from the test thread to stop the server
  uint16_t port = 0;

  ~ServerThread() {
    if (socket) (void)socket->Close();  // Close may come from any thread
    socket.reset();
    if (thread.joinable()) thread.join();
  }
};

// Runs a listener that hands each connection to `handle`.
void StartServer(ServerThread& st, std::shared_ptr<const tls::ServerConfig> tls,
                 std::function<netio::Task<void>(std::shared_ptr<Connection>)> handle, Config config = {}) {
  auto strand = asio::make_strand(st.io);
  asio::ip::udp::socket sock(strand, {asio::ip::make_address("127.0.0.1"), 0});
  st.port = sock.local_endpoint().port();
  st.socket = netio::NewUdpConn(std::move(sock));
  asio::co_spawn(
      strand,
      [](netio::PacketConnPtr pc, std::shared_ptr<const tls::ServerConfig> tls,
         std::function<netio::Task<void>(std::shared_ptr<Connection>)> handle, Config config) -> netio::Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto listener = co_await Listener::Listen(pc, tls, config);
        if (!listener) co_return;
        for (;;) {
          auto conn = co_await (*listener)->Accept();
          if (!conn) break;
          asio::co_spawn(ex, handle(*conn), asio::detached);
        }
      }(st.socket, std::move(tls), std::move(handle), std::move(config)),
      asio::detached);
  st.thread = std::thread([&io = st.io] { io.run(); });
}

std::shared_ptr<tls::ServerConfig> ServerTls(tls::testing::TestPki& pki) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  cfg->alpn = {"h3"};
  return cfg;
}

TEST(ListenerPeer, NgtcpClientFetchesAFileWithKeyUpdates) {
  if (::access(kClientBinary, X_OK) != 0) GTEST_SKIP() << "ngtcp2's client " << kClientBinary << " is not installed (package ngtcp2-client)";
  tls::testing::TestPki pki;
  const auto body = testing::TestBytes(3 << 20);
  ServerThread st;
  StartServer(st, ServerTls(pki), [&body](std::shared_ptr<Connection> c) { return ServeHttp3(c, &body); });

  const auto download = pki.Dir() / "download";
  std::filesystem::create_directories(download);
  const std::string log = (pki.Dir() / "client.log").string();
  std::vector<std::string> argv = {kClientBinary, "-q", "--exit-on-all-streams-close", "--download=" + download.string(),
                                   "--key-update=200ms", "--timeout=10s", "127.0.0.1", std::to_string(st.port),
                                   "https://example.test/file"};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kClientBinary, &actions, nullptr, cargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  ::waitpid(pid, &status, 0);
  std::ifstream logf(log);
  const std::string client_log((std::istreambuf_iterator<char>(logf)), {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client_log;
  std::ifstream in(download / "file", std::ios::binary);
  const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got.size(), body.size()) << client_log;
  EXPECT_EQ(testing::Sha256Hex(got), testing::Sha256Hex(body));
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
    ServerThread st;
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
    StartServer(st, ServerTls(pki), handle, config);  // datagrams on, too

    const auto payload = testing::TestBytes(1 << 20);
    RunTask([&]() -> netio::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
      auto tls = pki.Config("example.test");
      tls->NextProtos = {"h3"};
      auto conn = co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port), tls, config);
      if (!conn) ADD_FAILURE() << conn.error().Message();
      CO_ASSERT_TRUE(conn.has_value());
      auto s = co_await (*conn)->OpenStream(true);
      CO_ASSERT_TRUE(s.has_value());
      CO_ASSERT_TRUE((co_await (*s)->Write(std::as_bytes(std::span(payload)))).has_value());
      CO_ASSERT_TRUE((*s)->CloseWrite().has_value());
      auto echoed = co_await testing::ReadAll(**s);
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
      EXPECT_FALSE((*conn)->SendDatagram(std::as_bytes(std::span(too_big))).has_value());
      EXPECT_EQ(*(*conn)->ExportKeyingMaterial("EXPORTER-zelk", {}, 32), exported.get());
      EXPECT_EQ((*conn)->GetStats().key_updates, 1u);
      EXPECT_TRUE((*conn)->CloseWithError(0, ""));
    });

  }
}

}  // namespace
}  // namespace zelk::quic
