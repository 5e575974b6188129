// Helpers of the QUIC tests: deterministic payloads, their digests, reading a stream whole,
// peer processes, a listener on a thread of its own, ngtcp2's example server as a fixture.
#pragma once

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <future>
#include <atomic>
#include <deque>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/quic/wire/varint.h"

extern char** environ;

namespace zelk::quic::testing {

inline std::vector<uint8_t> TestBytes(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return data;
}

inline std::string Sha256Hex(const std::vector<uint8_t>& data) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  std::string s;
  for (auto c : md) s += fmt::format("{:02x}", c);
  return s;
}

// Everything until the end: a stream's FIN, an HTTP/3 response body's end.
template <class S>
netio::Task<Result<std::vector<uint8_t>>> ReadAll(S& s) {
  std::vector<uint8_t> out;
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) co_return out;
      co_return Fail(n.error());
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    out.insert(out.end(), p, p + *n);
  }
}

// Sends payload on a new stream, closes it and reads the peer's answer until its FIN.
inline netio::Task<Result<std::vector<uint8_t>>> EchoThrough(Connection& conn, const std::vector<uint8_t>& payload) {
  auto s = co_await conn.OpenStream(true);
  if (!s) co_return Fail(s.error());
  if (auto w = co_await (*s)->Write(std::as_bytes(std::span(payload))); !w) co_return Fail(w.error());
  if (auto c = (*s)->CloseWrite(); !c) co_return Fail(c.error());
  co_return co_await ReadAll(**s);
}

// Waits, looking every few milliseconds, until `done` holds; false when `limit` passed first.
inline netio::Task<bool> WaitUntil(std::function<bool()> done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

// Answers every request stream of a connection with ":status 200" and the body: just
// enough HTTP/3 (RFC 9114) for a client that fetches one file.
// When the connection ends, `address_changes` gets the server's count of client address changes.
inline netio::Task<void> ServeHttp3(std::shared_ptr<Connection> conn, const std::vector<uint8_t>* body,
                             std::atomic<int64_t>* address_changes) {
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  std::vector<uint8_t> settings = {0x00, 0x04, 0x00};  // control stream, empty SETTINGS
  if (!co_await (*control)->Write(std::as_bytes(std::span(settings)))) co_return;
  for (;;) {
    auto req = co_await conn->AcceptStream(true);
    if (!req) {
      address_changes->store(static_cast<int64_t>(conn->GetStats().peer_address_changes));
      co_return;
    }
    auto request = co_await ReadAll(**req);
    if (!request) continue;
    std::vector<uint8_t> response = {0x01, 0x03, 0x00, 0x00, 0xc0 | 25};  // HEADERS: :status 200
    response.push_back(0x00);                                            // DATA
    wire::Writer(response).Varint(body->size());
    response.insert(response.end(), body->begin(), body->end());
    if (!co_await (*req)->Write(std::as_bytes(std::span(response)))) continue;
    (void)(*req)->CloseWrite();
  }
}

// Echoes stream after stream; `stats_at_end` gets the connection's statistics when it ended.
inline netio::Task<void> EchoStreams(std::shared_ptr<Connection> conn, std::promise<Stats>* stats_at_end) {
  for (;;) {
    auto s = co_await conn->AcceptStream(true);
    if (!s) break;
    auto all = co_await ReadAll(**s);
    if (!all) break;
    if (!co_await (*s)->Write(std::as_bytes(std::span(*all)))) break;
    (void)(*s)->CloseWrite();
  }
  if (stats_at_end) stats_at_end->set_value(conn->GetStats());
}

inline uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// A peer program, its output in `log`; killed when the test ends unless it exited first.
// With `hold_stdin` its standard input is a pipe kept open until then, for programs that
// stop at the end of their input.
class PeerProgram {
 public:
  PeerProgram(std::vector<std::string> argv, const std::string& log, bool hold_stdin = false) {
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int input[2] = {-1, -1};
    if (hold_stdin && ::pipe2(input, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (hold_stdin) posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (hold_stdin) {
      ::close(input[0]);
      stdin_ = input[1];
    }
  }
  ~PeerProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }
  bool Started() const { return pid_ > 0; }
  // Waits for the program to exit: true when it exited with status 0.
  bool Wait() {
    int status = -1;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A file's bytes (empty when it cannot be read).
inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

struct PeerRun {
  bool exited_ok = false;
  std::string log;
};

// Runs a peer program to its end: whether it exited with status 0, and its output.
inline PeerRun RunPeer(std::vector<std::string> argv, const std::string& log) {
  PeerRun out;
  {
    PeerProgram p(std::move(argv), log);
    out.exited_ok = p.Started() && p.Wait();
  }
  const auto bytes = ReadFileBytes(log);
  out.log.assign(bytes.begin(), bytes.end());
  return out;
}

// The Go QUIC library from Debian (packages golang-go, golang-github-lucas-clemente-quic-go-dev),
// for test peers written in Go.
inline constexpr const char* kGo = "/usr/bin/go";
inline constexpr const char* kQuicGoSource = "/usr/share/gocode/src/github.com/lucas-clemente/quic-go";
inline bool HaveQuicGo() { return ::access(kGo, X_OK) == 0 && std::filesystem::exists(kQuicGoSource); }

// Builds a Go program from Debian's Go sources in GOPATH mode, nothing fetched; the build
// cache outlives the test.
inline PeerRun BuildGoProgram(const std::string& source, const std::filesystem::path& binary, const std::string& log) {
  return RunPeer({"/usr/bin/env", "GO111MODULE=off", "GOPATH=/usr/share/gocode", "GOFLAGS=",
                  "GOCACHE=" + (std::filesystem::temp_directory_path() / "zelk-quic-go-cache").string(), kGo, "build",
                  "-o", binary.string(), source},
                 log);
}

// The port a starting program announces with a line "<prefix> N" in its log; 0 when no such
// line came within ten seconds.
inline uint16_t AnnouncedPort(const std::string& log, const std::string& prefix) {
  for (int i = 0; i < 1000; ++i) {
    const auto out = ReadFileBytes(log);
    const std::string text(out.begin(), out.end());
    if (auto at = text.find(prefix + " "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return static_cast<uint16_t>(std::stoi(text.substr(at + prefix.size() + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A listener on a thread of its own, whose io_context outlives everything made on it.
struct ServerThread {
  boost::asio::io_context io;
  std::thread thread;
  netio::PacketConnPtr socket;  // closed from the test thread to stop the server
  uint16_t port = 0;

  ~ServerThread() {
    if (socket) (void)socket->Close();  // Close may come from any thread
    socket.reset();
    if (thread.joinable()) thread.join();
  }
};

// Runs a listener that hands each connection to `handle`, on `address` and `port` (0: any free one).
inline void StartServer(ServerThread& st, std::shared_ptr<const tls::ServerConfig> tls,
                 std::function<netio::Task<void>(std::shared_ptr<Connection>)> handle, Config config = {},
                 uint16_t port = 0, const std::string& address = "127.0.0.1") {
  auto strand = boost::asio::make_strand(st.io);
  boost::asio::ip::udp::socket sock(strand, {boost::asio::ip::make_address(address), port});
  st.port = sock.local_endpoint().port();
  st.socket = netio::NewUdpConn(std::move(sock));
  boost::asio::co_spawn(
      strand,
      [](netio::PacketConnPtr pc, std::shared_ptr<const tls::ServerConfig> tls,
         std::function<netio::Task<void>(std::shared_ptr<Connection>)> handle, Config config) -> netio::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto listener = co_await Listener::Listen(pc, tls, config);
        if (!listener) co_return;
        for (;;) {
          auto conn = co_await (*listener)->Accept();
          if (!conn) break;
          boost::asio::co_spawn(ex, handle(*conn), boost::asio::detached);
        }
      }(st.socket, std::move(tls), std::move(handle), std::move(config)),
      boost::asio::detached);
  st.thread = std::thread([&io = st.io] { io.run(); });
}

// Our client to a server on this host's port, trusting the test PKI, ALPN "h3".
inline netio::Task<Result<std::shared_ptr<Connection>>> DialLocal(tls::testing::TestPki& pki, uint16_t port,
                                                                 Config config = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = netio::NewUdpConn(boost::asio::ip::udp::socket(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}));
  auto tls = pki.Config("example.test");
  tls->NextProtos = {"h3"};
  co_return co_await Dial(pc, netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), port), tls, config);
}

inline std::shared_ptr<tls::ServerConfig> ServerTls(tls::testing::TestPki& pki) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  cfg->alpn = {"h3"};
  return cfg;
}

// A UDP relay on this host between a client and a server on `server_port`. Once armed it
// holds the server's datagrams back until the client sent a 0-RTT packet, so that a client's
// 0-RTT data leaves before the server's answer however loaded the machine is.
class ZeroRttGate {
 public:
  explicit ZeroRttGate(uint16_t server_port)
      : client_side_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        server_side_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        server_({boost::asio::ip::make_address("127.0.0.1"), server_port}) {
    boost::asio::co_spawn(io_, FromClient(), boost::asio::detached);
    boost::asio::co_spawn(io_, FromServer(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ZeroRttGate() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return client_side_.local_endpoint().port(); }
  // Holds the server's datagrams from now until the client's next 0-RTT packet.
  void Arm() {
    boost::asio::post(io_, [this] { armed_ = true; });
  }
  int ZeroRttDatagrams() const { return zero_rtt_.load(); }

 private:
  static bool HasZeroRtt(std::span<const uint8_t> d) {
    while (!d.empty()) {
      auto h = wire::ParseHeader(d, 0);
      if (!h || h->type == wire::PacketType::kOneRtt || h->packet_len == 0) return false;
      if (h->type == wire::PacketType::kZeroRtt) return true;
      d = d.subspan(std::min(h->packet_len, d.size()));
    }
    return false;
  }
  // The next datagram's size on the socket (0 once it is closed); `from` gets its sender.
  static boost::asio::awaitable<size_t> Receive(boost::asio::ip::udp::socket& s, std::vector<uint8_t>& buf,
                                                boost::asio::ip::udp::endpoint& from) {
    auto [ec, n] = co_await s.async_receive_from(boost::asio::buffer(buf), from,
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? 0 : n;
  }
  boost::asio::awaitable<void> FromClient() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const size_t n = co_await Receive(client_side_, buf, client_);
      if (n == 0) co_return;
      if (HasZeroRtt(std::span(buf.data(), n))) {
        ++zero_rtt_;
        if (armed_) {
          armed_ = false;
          for (auto& d : held_) client_side_.send_to(boost::asio::buffer(d), client_);
          held_.clear();
        }
      }
      server_side_.send_to(boost::asio::buffer(buf.data(), n), server_);
    }
  }
  boost::asio::awaitable<void> FromServer() {
    std::vector<uint8_t> buf(65536);
    boost::asio::ip::udp::endpoint from;
    for (;;) {
      const size_t n = co_await Receive(server_side_, buf, from);
      if (n == 0) co_return;
      if (armed_) {
        held_.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
        continue;
      }
      client_side_.send_to(boost::asio::buffer(buf.data(), n), client_);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket client_side_, server_side_;
  boost::asio::ip::udp::endpoint server_, client_;
  bool armed_ = false;
  std::deque<std::vector<uint8_t>> held_;
  std::atomic<int> zero_rtt_{0};
  std::thread thread_;
};

inline constexpr const char* kServerBinary = "/usr/sbin/gtlsserver";
// ngtcp2's example client from Debian (package ngtcp2-client).
inline constexpr const char* kClientBinary = "/usr/bin/gtlsclient";

// ngtcp2's example server from Debian (package ngtcp2-server) serving files from a
// directory of the test's own, killed when the test ends.
class NgtcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kServerBinary, X_OK) != 0) GTEST_SKIP() << "ngtcp2's server " << kServerBinary << " is not installed (package ngtcp2-server)";
    leaf_ = pki_.Files(pki_.Leaf("P-256"), "server");
    htdocs_ = pki_.Dir() / "htdocs";
    std::filesystem::create_directories(htdocs_);
  }

  void Serve(std::vector<std::string> extra = {}) {
    port_ = FreeUdpPort();
    std::vector<std::string> argv = {kServerBinary, "-q", "-d", htdocs_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), leaf_.second, leaf_.first});
    server_ = std::make_unique<PeerProgram>(argv, (pki_.Dir() / "server.log").string());
    ASSERT_TRUE(server_->Started());
  }

  std::string ServerLog() {
    std::ifstream in(pki_.Dir() / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Dials the server, retrying while it starts up.
  netio::Task<Result<std::shared_ptr<Connection>>> DialPeer(Config config = {}) {
    auto tls = pki_.Config("example.test");
    tls->NextProtos = {"h3"};
    Result<std::shared_ptr<Connection>> conn = Fail(Error("not dialed"));
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto ex = co_await boost::asio::this_coro::executor;
      auto pc = netio::NewUdpConn(boost::asio::ip::udp::socket(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}));
      Config c = config;
      c.handshake_timeout = std::chrono::milliseconds(attempt < 19 ? 300 : 5000);
      conn = co_await Dial(pc, netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), port_), tls, c);
      if (conn) break;
    }
    co_return conn;
  }

  tls::testing::TestPki pki_;
  std::pair<std::string, std::string> leaf_;
  std::filesystem::path htdocs_;
  uint16_t port_ = 0;
  std::unique_ptr<PeerProgram> server_;
};

}  // namespace zelk::quic::testing
