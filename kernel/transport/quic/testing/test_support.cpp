/*
 * Supplies the QUIC tests with payloads, peers and ways to wait for them. In-process peers are
 * coroutines that talk over a Connection; outside programs are spawned with their output sent to a
 * log file, which is read back for results or an announced port. StartServer runs a listener on
 * the ServerThread's own thread, and destroying that struct closes the socket and joins the
 * thread. The 0-RTT relay likewise has a private thread, and its gating state is touched only
 * there. The fixture must pass SetUp, then call Serve, before DialPeer has a port to dial.
 */
#include "kernel/transport/quic/testing/test_support.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/transport/quic/listener.h"
#include "kernel/transport/quic/wire/varint.h"

extern char** environ;

namespace zelk::quic::testing {

// Runs a 32-bit xorshift generator from a fixed seed and keeps the low byte of each state. The
// same size therefore gives the same bytes, and a shorter payload is a prefix of a longer one. The
// seed must stay non-zero: shifts and XORs of zero give zero for ever.
std::vector<uint8_t> TestBytes(size_t size) {
  std::vector<uint8_t> data(size);
  // Through a plain pointer: the test build is unoptimised, and the vector's iterator calls
  // made up most of the CPU of the tests that move megabytes.
  uint8_t* out = data.data();
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return data;
}

std::string Sha256Hex(const std::vector<uint8_t>& data) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  std::string s;
  // Two digits per byte keep the leading zero, so 0x0a becomes "0a" and the digest has 64
  // characters.
  for (auto c : md) s += fmt::format("{:02x}", c);
  return s;
}

netio::Task<Result<std::vector<uint8_t>>> EchoThrough(Connection& conn, const std::vector<uint8_t>& payload) {
  auto s = co_await conn.OpenStream(true);
  if (!s) co_return Fail(s.error());
  if (auto w = co_await (*s)->Write(std::as_bytes(std::span(payload))); !w) co_return Fail(w.error());
  // The end of our side has to go out before reading: a peer such as EchoStreams reads the stream
  // to its end before it answers, so without this both sides would wait.
  if (auto c = (*s)->CloseWrite(); !c) co_return Fail(c.error());
  co_return co_await ReadAll(**s);
}

netio::Task<bool> WaitUntil(std::function<bool()> done, std::chrono::seconds limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds without a
  // wait, even with a limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    // A timer suspends only this coroutine, so others on the same executor go on and can make the
    // condition true. A sleep would block them. A failed wait comes back as a value and just leads
    // to another look.
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

// Serves one request at a time and sends the same body whatever was asked. Both pointers are used
// until the connection ends, so what they point to must outlive this coroutine.
netio::Task<void> ServeHttp3(std::shared_ptr<Connection> conn, const std::vector<uint8_t>* body,
                             std::atomic<int64_t>* address_changes) {
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  // The stream is left open after this write, because HTTP/3 treats a closed control stream as a
  // connection error.
  std::vector<uint8_t> settings = {0x00, 0x04, 0x00};  // control stream, empty SETTINGS
  if (!co_await (*control)->Write(std::as_bytes(std::span(settings)))) co_return;
  for (;;) {
    auto req = co_await conn->AcceptStream(true);
    // No more streams can be accepted, which is taken as the end of the connection, so the count
    // read here is the final one.
    if (!req) {
      address_changes->store(static_cast<int64_t>(conn->GetStats().peer_address_changes));
      co_return;
    }
    auto request = co_await ReadAll(**req);
    // A request that cannot be read costs only its own stream; the loop goes on to the next.
    if (!request) continue;
    // The length 0x03 covers the three bytes after it: a two-byte QPACK prefix that refers to no
    // dynamic table, then entry 25 of the static table.
    std::vector<uint8_t> response = {0x01, 0x03, 0x00, 0x00, 0xc0 | 25};  // HEADERS: :status 200
    response.push_back(0x00);                                             // DATA
    wire::Writer(response).Varint(body->size());
    response.insert(response.end(), body->begin(), body->end());
    if (!co_await (*req)->Write(std::as_bytes(std::span(response)))) continue;
    (void)(*req)->CloseWrite();
  }
}

// Unlike ServeHttp3, the first failed read or write ends the whole loop, not just that stream.
netio::Task<void> EchoStreams(std::shared_ptr<Connection> conn, std::promise<Stats>* stats_at_end) {
  for (;;) {
    auto s = co_await conn->AcceptStream(true);
    if (!s) break;
    auto all = co_await ReadAll(**s);
    if (!all) break;
    if (!co_await (*s)->Write(std::as_bytes(std::span(*all)))) break;
    (void)(*s)->CloseWrite();
  }
  // Each break leads here, so a test waiting on the future is released after a stream error too. A
  // promise takes one value only, so each connection needs its own; null means nobody wants the
  // statistics.
  if (stats_at_end) stats_at_end->set_value(conn->GetStats());
}

// Binding to port 0 lets the system choose. The socket closes on return so that another program
// can bind the port, which means nothing reserves it in between.
uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

PeerProgram::PeerProgram(std::vector<std::string> argv, const std::string& log, bool hold_stdin) {
  std::vector<char*> cargv;
  // These pointers refer to the strings in argv, which must stay unchanged until the spawn. The
  // list ends with a null pointer, as exec requires.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int input[2] = {-1, -1};
  // The close-on-exec flag keeps the child from inheriting the write end. If it did, it would hold
  // its own input open and never see the end of it. A failed pipe leaves pid_ at -1, so Started()
  // is false.
  if (hold_stdin && ::pipe2(input, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above, since it copies descriptor 1: standard error then shares the log
  // and its file offset with standard output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The duplicate on descriptor 0 does not carry the close-on-exec flag, so it survives into the
  // program while the original read end is closed there.
  if (hold_stdin) posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  // The path is used as given, with no search through PATH, so argv[0] must name the file itself.
  if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (hold_stdin) {
    ::close(input[0]);
    stdin_ = input[1];
  }
}

PeerProgram::~PeerProgram() {
  // A positive pid_ means the child has not been reaped here. Wait, WaitFor and Kill set it to -1
  // once they have reaped it, because the system may then give the number to another process.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
}

bool PeerProgram::Wait() {
  int status = -1;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return false;
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Three results: true for exit status 0, false for any other end or when there is no child to wait
// for, and nothing when the time ran out. In the last case pid_ is kept, so the caller can wait
// again or call Kill.
std::optional<bool> PeerProgram::WaitFor(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = -1;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (ended < 0 && errno != EINTR) return false;
    // Checked after the poll, so a program that has already ended is reported even with a limit of
    // zero.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PeerProgram::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  // Read in large blocks until the end, not a byte at a time through stream iterators (which
  // cost the unoptimised test build seconds for a download of megabytes). The size is only a
  // first guess: a pipe or a /proc file has none, and a log may grow while it is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  const size_t guess = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  // The extra byte leaves room for the read that finds the end. A file of 100000 bytes gets a
  // buffer of 100001: the first read can fill 100000, and the next returns 0 without the buffer
  // being doubled.
  std::vector<uint8_t> data(std::max<size_t>(guess + 1, 64 * 1024));
  size_t have = 0;
  for (;;) {
    // Grow before reading: a read into zero bytes of space returns 0, which would look like the
    // end of the file.
    if (have == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(have);
  return data;
}

PeerRun RunPeer(std::vector<std::string> argv, const std::string& log, std::chrono::seconds limit) {
  // Built before argv is moved into the program, for the failure message.
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  PeerRun out;
  bool killed = false;
  {
    PeerProgram p(std::move(argv), log);
    if (p.Started()) {
      const auto ended = p.WaitFor(limit);
      // A timeout and a program that never started both leave this false; only the timeout also
      // adds a test failure.
      out.exited_ok = ended.value_or(false);
      if (!ended) {
        p.Kill();
        killed = true;
      }
    }
  }
  // Read after the block above has destroyed the program, so the process is gone and its output is
  // complete.
  const auto bytes = ReadFileBytes(log);
  out.log.assign(bytes.begin(), bytes.end());
  if (killed)
    ADD_FAILURE() << command << "\nstill ran after " << limit.count() << " s and was killed; its output:\n" << out.log;
  return out;
}

bool HaveQuicGo() { return ::access(kGo, X_OK) == 0 && std::filesystem::exists(kQuicGoSource); }

PeerRun BuildGoProgram(const std::string& source, const std::filesystem::path& binary, const std::string& log) {
  // env sets the variables and then replaces itself with go under the same process id, so a kill
  // on timeout reaches go directly. The empty GOFLAGS overrides flags from the caller's
  // environment.
  return RunPeer({"/usr/bin/env", "GO111MODULE=off", "GOPATH=/usr/share/gocode",
                  "GOFLAGS=", "GOCACHE=" + (std::filesystem::temp_directory_path() / "zelk-quic-go-cache").string(),
                  kGo, "build", "-o", binary.string(), source},
                 log, std::chrono::seconds(100));
}

uint16_t AnnouncedPort(const std::string& log, const std::string& prefix) {
  for (int i = 0; i < 1000; ++i) {
    const auto out = ReadFileBytes(log);
    const std::string text(out.begin(), out.end());
    // The newline is required because the log is read while the program writes it: without that
    // check, "port 4433" caught half-written as "port 44" would give 44.
    if (auto at = text.find(prefix + " "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return static_cast<uint16_t>(std::stoi(text.substr(at + prefix.size() + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Closing the socket makes the accept loop fail and end. The thread's run() returns when no work
// is left on the io_context, so handlers still busy with a connection delay the join.
ServerThread::~ServerThread() {
  if (socket) (void)socket->Close();  // Close may come from any thread
  socket.reset();
  if (thread.joinable()) thread.join();
}

void StartServer(ServerThread& st, std::shared_ptr<const tls::ServerConfig> tls,
                 std::function<netio::Task<void>(std::shared_ptr<Connection>)> handle, Config config, uint16_t port,
                 const std::string& address) {
  auto strand = boost::asio::make_strand(st.io);
  boost::asio::ip::udp::socket sock(strand, {boost::asio::ip::make_address(address), port});
  // The socket is bound on the caller's thread, so the port is known when StartServer returns, and
  // datagrams that arrive before the listener runs wait in the socket's buffer.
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
          // Handlers run on the same strand as the accept loop, each as its own coroutine, so a
          // long connection does not hold up the next Accept.
          boost::asio::co_spawn(ex, handle(*conn), boost::asio::detached);
        }
      }(st.socket, std::move(tls), std::move(handle), std::move(config)),
      boost::asio::detached);
  // Started last, because run() returns at once when the io_context has no work. It refers to
  // st.io, so the struct must stay where it is until the thread is joined.
  st.thread = std::thread([&io = st.io] { io.run(); });
}

netio::Task<Result<std::shared_ptr<Connection>>> DialLocal(tls::testing::TestPki& pki, uint16_t port, Config config) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = netio::NewUdpConn(boost::asio::ip::udp::socket(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}));
  auto tls = pki.Config("example.test");
  // Must match the protocol in ServerTls, or the handshake finds none in common.
  tls->NextProtos = {"h3"};
  co_return co_await Dial(pc, netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), port), tls,
                          config);
}

std::shared_ptr<tls::ServerConfig> ServerTls(tls::testing::TestPki& pki) {
  auto cfg = std::make_shared<tls::ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  cfg->alpn = {"h3"};
  return cfg;
}

// Two sockets, one facing each side, with a forwarding coroutine for each direction. Both
// coroutines run on the single thread_, so armed_, held_ and client_ need no lock; only the
// counter is read from other threads and is atomic.
struct ZeroRttGate::Relay {
  explicit Relay(uint16_t server_port)
      : client_side_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        server_side_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        server_({boost::asio::ip::make_address("127.0.0.1"), server_port}) {
    boost::asio::co_spawn(io_, FromClient(), boost::asio::detached);
    boost::asio::co_spawn(io_, FromServer(), boost::asio::detached);
    // Started in the body, once all members are built and both coroutines are queued.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    io_.stop();
    thread_.join();
  }

  // Walks the packets coalesced in one datagram. With an Initial of 300 bytes followed by a 0-RTT
  // packet, the first pass skips 300 bytes and the second returns true. A 1-RTT packet has no
  // length field and so ends the walk; a length of 0 would repeat it for ever.
  static bool HasZeroRtt(std::span<const uint8_t> d) {
    while (!d.empty()) {
      auto h = wire::ParseHeader(d, 0);
      if (!h || h->type == wire::PacketType::kOneRtt || h->packet_len == 0) return false;
      if (h->type == wire::PacketType::kZeroRtt) return true;
      // The clamp keeps subspan in range when a header claims more bytes than the datagram holds.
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
      // Each receive overwrites client_, so answers go to the address the client last sent from.
      const size_t n = co_await Receive(client_side_, buf, client_);
      if (n == 0) co_return;
      if (HasZeroRtt(std::span(buf.data(), n))) {
        ++zero_rtt_;
        if (armed_) {
          // One 0-RTT datagram opens the gate for good, until the next Arm. The held datagrams go
          // out in the order they came, before any later one from the server.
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
        // Copied, because the next receive reuses buf.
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

ZeroRttGate::ZeroRttGate(uint16_t server_port) : relay_(std::make_unique<Relay>(server_port)) {}
ZeroRttGate::~ZeroRttGate() = default;
uint16_t ZeroRttGate::Port() const { return relay_->client_side_.local_endpoint().port(); }
void ZeroRttGate::Arm() {
  // Posted so that the flag changes on the relay's thread, like every other use of it. Arm returns
  // without waiting for that.
  boost::asio::post(relay_->io_, [relay = relay_.get()] { relay->armed_ = true; });
}
int ZeroRttGate::ZeroRttDatagrams() const { return relay_->zero_rtt_.load(); }

void NgtcpServerTest::SetUp() {
  if (::access(kServerBinary, X_OK) != 0)
    GTEST_SKIP() << "ngtcp2's server " << kServerBinary << " is not installed (package ngtcp2-server)";
  leaf_ = pki_.Files(pki_.Leaf("P-256"), "server");
  htdocs_ = pki_.Dir() / "htdocs";
  std::filesystem::create_directories(htdocs_);
}

void NgtcpServerTest::Serve(std::vector<std::string> extra) {
  port_ = FreeUdpPort();
  std::vector<std::string> argv = {kServerBinary, "-q", "-d", htdocs_.string()};
  // Extra options go before the positional address, port and file arguments.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"127.0.0.1", std::to_string(port_), leaf_.second, leaf_.first});
  server_ = std::make_unique<PeerProgram>(argv, (pki_.Dir() / "server.log").string());
  ASSERT_TRUE(server_->Started());
}

std::string NgtcpServerTest::ServerLog() {
  std::ifstream in(pki_.Dir() / "server.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

netio::Task<Result<std::shared_ptr<Connection>>> NgtcpServerTest::DialPeer(Config config) {
  auto tls = pki_.Config("example.test");
  tls->NextProtos = {"h3"};
  Result<std::shared_ptr<Connection>> conn = Fail(Error("not dialed"));
  // Nineteen short attempts cover the time the server needs to start, and the last allows a slow
  // handshake 5 s. If every attempt runs into its timeout, that makes 19 × 0.3 + 5 = 10.7 s.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Each attempt gets a new socket and so does not depend on the state of the one before.
    auto pc = netio::NewUdpConn(boost::asio::ip::udp::socket(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}));
    Config c = config;
    // Replaces whatever handshake timeout the caller set; the rest of the config is kept.
    c.handshake_timeout = std::chrono::milliseconds(attempt < 19 ? 300 : 5000);
    conn = co_await Dial(pc, netio::Addr::FromIP("udp", boost::asio::ip::make_address("127.0.0.1"), port_), tls, c);
    if (conn) break;
  }
  co_return conn;
}

}  // namespace zelk::quic::testing
