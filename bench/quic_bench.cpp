// Our QUIC stack beside ngtcp2's example client and server (Debian's ngtcp2-client and
// ngtcp2-server) and beside TLS over the kernel's TCP, all on loopback in one run, every
// server a process of its own:
//   - bulk download of one file over HTTP/3 (TLS over TCP: the same bytes after a one-byte
//     request), in every pairing of the two clients and two servers: throughput, and CPU
//     seconds per GiB of client and server together;
//   - full handshakes per second, our client against both servers (and TLS over TCP);
//   - memory per idle connection: the growth of each server's resident memory, and of our
//     client's, with N connections open.
// Figures are printed as ratios against ngtcp2 with ngtcp2 (and TCP+TLS where it applies).
//   build/bench/quic_bench [MiB]
// Our server is this program again, started with --serve.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/proc_usage.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/http3/client.h"
#include "kernel/transport/quic/listener.h"

// Measures two QUIC stacks and TLS over TCP by running the servers as child processes and driving
// clients from this one. BenchMain writes the certificate and test file, spawns both servers,
// learns or picks their ports, then runs the memory, handshake and download rounds one after
// another. The servers live through all rounds, so their CPU and memory are taken as differences
// between readings before and after a step. Our own clients are coroutines run to completion by
// RunTask, while ngtcp2's client is a fresh process per download. Started with --serve, the same
// program becomes the server side instead and reports its ports over a pipe.
extern char** environ;

namespace zelk::bench {
namespace {

namespace asio = boost::asio;
using netio::Task;
using Clock = std::chrono::steady_clock;

constexpr const char* kNgtcpServer = "/usr/sbin/gtlsserver";
constexpr const char* kNgtcpClient = "/usr/bin/gtlsclient";
constexpr size_t kChunk = 64 * 1024;

netio::Addr Loopback(uint16_t port) { return netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), port); }

// --- Our server (the --serve process) ------------------------------------------------------

// Answers each request stream with ":status 200" and `size` bytes of body in DATA frames.
Task<void> ServeRequest(std::shared_ptr<quic::Stream> s, size_t size) {
  std::vector<std::byte> sink(4096);
  for (;;) {  // the request head, up to its FIN
    auto n = co_await s->Read(sink);
    // The end of the request and a read error both land here. The head is never parsed, so
    // whatever path is asked for gets the same body.
    if (!n) break;
  }
  std::vector<uint8_t> head = {0x01, 0x03, 0x00, 0x00, 0xc0 | 25};  // HEADERS: :status 200
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  if (!co_await s->Write(std::as_bytes(std::span(head)))) co_return;
  for (size_t sent = 0; sent < size;) {
    const size_t n = std::min(kChunk, size - sent);
    // Frame type 0x00 (DATA), then the length as a varint, written apart from the payload so the
    // shared chunk is not copied into a new buffer. A size of 102400 gives two frames, of 65536
    // and 36864 bytes; size 0 gives none.
    std::vector<uint8_t> frame = {0x00};
    quic::wire::Writer(frame).Varint(n);
    if (!co_await s->Write(std::as_bytes(std::span(frame)))) co_return;
    if (!co_await s->Write(std::as_bytes(std::span(chunk).first(n)))) co_return;
    sent += n;
  }
  (void)s->CloseWrite();
}

Task<void> ServeHttp3(std::shared_ptr<quic::Connection> conn, size_t size) {
  auto ex = co_await asio::this_coro::executor;
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  // HTTP/3 wants SETTINGS as the first frame on the control stream. The stream handle stays in
  // this coroutine's frame while requests are accepted, as the protocol treats a closed control
  // stream as a connection error.
  const std::vector<uint8_t> settings = {0x00, 0x04, 0x00};  // control stream, empty SETTINGS
  if (!co_await (*control)->Write(std::as_bytes(std::span(settings)))) co_return;
  for (;;) {
    auto req = co_await conn->AcceptStream(true);
    if (!req) co_return;
    // Each request runs on its own, so a long download does not hold up the next AcceptStream. The
    // stream is passed as a shared_ptr by value, which keeps it alive in the detached coroutine.
    asio::co_spawn(ex, ServeRequest(*req, size), asio::detached);
  }
}

Task<void> ServeTls(netio::ConnPtr raw, std::shared_ptr<const tls::ServerConfig> config, size_t size) {
  auto c = co_await tls::Server(raw, config);
  if (!c) co_return;
  // The body waits for this byte, so a connection closed straight after its handshake, as in the
  // handshake round, ends at the read below and costs no transfer.
  std::vector<std::byte> request(1);
  if (!co_await (*c)->Read(request)) co_return;
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (size_t sent = 0; sent < size;) {
    const size_t n = std::min(kChunk, size - sent);
    if (!co_await (*c)->Write(std::span(chunk).first(n))) co_return;
    sent += n;
  }
  (void)(*c)->Close();
}

// Serves until stdin closes; prints "<udp port> <tcp port>" once listening.
int ServeMain(const std::string& cert, const std::string& key, size_t size) {
  auto pair = ca::LoadX509KeyPair(cert, key);
  if (!pair) return 2;
  auto config = std::make_shared<tls::ServerConfig>();
  config->certificate = *pair;
  // Matches the protocol ClientTls offers when h3 is set. The TCP configuration names none, as the
  // TLS client offers none there.
  config->alpn = {"h3"};
  auto tcp_config = std::make_shared<tls::ServerConfig>();
  tcp_config->certificate = *pair;
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::ip::udp::socket sock(strand, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 above let the system choose. The number must be read before the socket is moved into
  // the connection object.
  const uint16_t udp_port = sock.local_endpoint().port();
  auto pc = netio::NewUdpConn(std::move(sock));
  auto ln = netio::ListenTCP(strand, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  if (!ln) return 2;
  // co_spawn queues the accept loops and they start in io.run(). Their lambdas capture locals by
  // reference, which holds because run() blocks in this same frame and the process then exits
  // without unwinding it.
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        auto listener = co_await quic::Listener::Listen(pc, config);
        if (!listener) co_return;
        for (;;) {
          auto c = co_await (*listener)->Accept();
          if (!c) co_return;
          asio::co_spawn(strand, ServeHttp3(*c, size), asio::detached);
        }
      },
      asio::detached);
  asio::co_spawn(
      strand,
      [&]() -> Task<void> {
        for (;;) {
          auto a = co_await (*ln)->Accept();
          if (!a) co_return;
          asio::co_spawn(a->executor, ServeTls(a->conn, tcp_config, size), asio::detached);
        }
      },
      asio::detached);
  std::printf("%u %u\n", udp_port, (*ln)->LocalAddr().port);
  // stdout is a pipe here and so fully buffered; without the flush the parent would stay blocked
  // in fgets. Both sockets are bound by now, so a client may send before the accept loops have
  // started.
  std::fflush(stdout);
  // A blocking read cannot share the thread that runs io, so it gets its own. It returns 0 once
  // the write end of the pipe is closed, and io.stop() may be called from another thread.
  std::thread stop([&io] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    io.stop();
  });
  io.run();
  stop.join();
  // Ends the process without running destructors, so coroutines still suspended on connections are
  // not torn down one by one.
  std::_Exit(0);
}

// --- Processes -----------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // our ends of its stdin and stdout (when piped)
  // Closing its stdin ends our server; ngtcp2's programs get SIGTERM.
  ~Child() {
    for (int fd : {in, out}) {
      if (fd >= 0) ::close(fd);
    }
    // The pid is -1 when nothing was started or Wait has already reaped the child. kill() with -1
    // would signal every process this user may signal, so this return must stay ahead of it.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // Waits for the exit; the CPU seconds it used, or -1 when it failed.
  double Wait() {
    int status = 0;
    rusage ru{};
    // wait4 reports the usage of this one child, where getrusage(RUSAGE_CHILDREN) would add up the
    // children reaped so far.
    if (::wait4(pid, &status, 0, &ru) != pid) return -1;
    // The child is reaped and its number may be reused, so the destructor must not signal it any
    // more.
    pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
};

std::unique_ptr<Child> Spawn(std::vector<std::string> argv, bool pipes, const std::string& log = "/dev/null") {
  auto child = std::make_unique<Child>();
  std::vector<char*> cargv;
  // posix_spawn wants a null-terminated array of mutable pointers. They point into argv, which is
  // taken by value and not changed again before the call.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return nullptr;
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The child drops its copies of the parent's ends. If it kept the write end of its own stdin,
    // it would never see that pipe close.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
  } else {
    // Order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it, so both
    // streams share one file offset. The log is truncated at each start.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // The path is used as given, with no PATH search. After a failure the stored pid is unspecified,
  // so it is reset to keep the destructor from signalling it.
  if (posix_spawn(&child->pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ) != 0) child->pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    // From here the Child owns these ends. They are closed by its destructor, also when the spawn
    // failed and nullptr is returned.
    child->in = to_child[1];
    child->out = from_child[0];
  }
  return child->pid > 0 ? std::move(child) : nullptr;
}

// Counts the whole process since its start, all threads included, so callers subtract an earlier
// reading.
double SelfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double SelfResidentKiB() { return ResidentKiB(::getpid()); }

// --- Our clients ---------------------------------------------------------------------------

std::shared_ptr<ca::TLSConfig> ClientTls(tls::testing::TestPki& pki, bool h3) {
  auto c = pki.Config("example.test");
  if (h3) c->NextProtos = {"h3"};
  return c;
}

Task<Result<std::shared_ptr<quic::Connection>>> DialQuic(tls::testing::TestPki& pki, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  // Each connection gets a UDP socket and port of its own, so the client's memory per connection
  // in IdleMemory includes that socket's objects.
  auto pc = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
  co_return co_await quic::Dial(pc, Loopback(port), ClientTls(pki, true));
}

// Reads until the end or an error; how many bytes came.
template <class Reader>
Task<size_t> BytesToTheEnd(Reader& r) {
  std::vector<std::byte> buf(kChunk);
  size_t got = 0;
  // A clean end and an error both stop the loop and look the same to the caller. That is why
  // OurClientGet compares the count with the expected size.
  for (auto n = co_await r.Read(buf); n; n = co_await r.Read(buf)) got += *n;
  co_return got;
}

// One HTTP/3 GET of /file; the body's size, 0 on failure.
Task<size_t> Http3Get(tls::testing::TestPki& pki, uint16_t port) {
  auto conn = co_await DialQuic(pki, port);
  if (!conn) co_return 0;
  auto client = co_await quic::http3::Client::New(*conn);
  if (!client) co_return 0;
  auto rs = co_await (*client)->OpenRequest({.authority = "example.test", .path = "/file"});
  if (!rs) co_return 0;
  (void)(*rs)->CloseWrite();
  // Our server answers after it has read the request to its end, so the CloseWrite above has to
  // come before this wait.
  auto head = co_await (*rs)->ReadResponse();
  if (!head || head->status != 200) co_return 0;
  const size_t got = co_await BytesToTheEnd(**rs);
  (void)(*conn)->CloseWithError(0x100, "");
  co_return got;
}

Task<Result<std::shared_ptr<tls::Conn>>> DialTls(tls::testing::TestPki& pki, uint16_t port) {
  auto raw = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", fmt::format("127.0.0.1:{}", port)));
  if (!raw) co_return Fail(raw.error());
  auto cfg = ClientTls(pki, false);
  // Leaves TLS 1.2 out, so the TCP figures rest on TLS 1.3, the version QUIC uses.
  auto plan = tls::StandardClientHello(*cfg, {.tls12 = false});
  if (!plan) co_return Fail(plan.error());
  co_return co_await tls::Client(*raw, cfg, std::move(*plan));
}

Task<size_t> TlsGet(tls::testing::TestPki& pki, uint16_t port) {
  auto c = co_await DialTls(pki, port);
  if (!c) co_return 0;
  // This byte is what ServeTls waits for before it sends the body; its value is not looked at.
  std::vector<std::byte> req(1, std::byte{'G'});
  if (!co_await (*c)->Write(req)) co_return 0;
  const size_t got = co_await BytesToTheEnd(**c);
  (void)(*c)->Close();
  co_return got;
}

// --- Measures ------------------------------------------------------------------------------

struct Transfer {
  double seconds = 0, cpu = 0;  // wall time; CPU of client and server together
  // False by default, so an empty Transfer counts as a failed one.
  bool ok = false;
};

double ServerCpu(pid_t server) { return ProcessCpuSeconds(server); }

// The best of `runs` transfers (the least disturbed by the rest of the machine).
template <class F>
Transfer Best(int runs, F&& once) {
  Transfer best;
  for (int i = 0; i < runs; ++i) {
    Transfer t = once();
    // One failed run fails the whole row instead of being hidden by a good one.
    if (!t.ok) return t;
    // Times of 0.50, 0.42 and 0.47 s keep the second run, along with that run's own CPU figure,
    // which need not be the lowest of the three.
    if (!best.ok || t.seconds < best.seconds) best = t;
  }
  return best;
}

Transfer NgtcpClientGet(pid_t server_pid, uint16_t port, size_t size, const std::filesystem::path& dir) {
  // The server's share is a difference of two readings. The client's is its whole life, and the
  // wall time likewise includes starting the process and its exit, which weigh more the smaller
  // the file is.
  const double server_before = ServerCpu(server_pid);
  const auto start = Clock::now();
  auto client = Spawn({kNgtcpClient, "-q", "--exit-on-all-streams-close", "--download=" + dir.string(), "--timeout=30s",
                       "127.0.0.1", std::to_string(port), "https://example.test/file"},
                      false, (dir / "client.log").string());
  if (!client) return {};
  const double client_cpu = client->Wait();
  Transfer t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = client_cpu + ServerCpu(server_pid) - server_before;
  // Existence is tested first because file_size throws on a missing file. A failed client gives -1
  // for its CPU, which also makes cpu meaningless, so ok has to be checked before use.
  t.ok = client_cpu >= 0 && std::filesystem::exists(dir / "file") && std::filesystem::file_size(dir / "file") == size;
  // Removed so that the next run cannot pass the check with this run's file.
  std::filesystem::remove(dir / "file");
  return t;
}

template <class Get>
Transfer OurClientGet(pid_t server_pid, size_t size, Get&& get) {
  const double server_before = ServerCpu(server_pid), self_before = SelfCpuSeconds();
  const auto start = Clock::now();
  const size_t got = testing::RunTask(get);
  Transfer t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A server going from 2.0 to 2.6 s and this process from 1.0 to 1.5 s give 1.1 s together.
  t.cpu = SelfCpuSeconds() - self_before + ServerCpu(server_pid) - server_before;
  t.ok = got == size;
  return t;
}

template <class Dial>
double HandshakesPerSecond(int n, Dial&& dial) {
  const auto start = Clock::now();
  const bool ok = testing::RunTask([&]() -> Task<bool> {
    // One handshake at a time, so this reflects the time each takes rather than what a server can
    // do in parallel: 200 in 0.5 s give 400 per second. A single failure makes the result 0.
    for (int i = 0; i < n; ++i) {
      if (!co_await dial()) co_return false;
    }
    co_return true;
  });
  if (!ok) return 0;
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// KiB of resident memory per idle QUIC connection: the server's growth, and our client's.
std::pair<double, double> IdleMemory(tls::testing::TestPki& pki, pid_t server_pid, uint16_t port, int n) {
  // Stays at -1 for both when a connection cannot be opened.
  std::pair<double, double> out{-1, -1};
  testing::RunTask([&]() -> Task<void> {
    const double server_before = ResidentKiB(server_pid), self_before = SelfResidentKiB();
    std::vector<std::shared_ptr<quic::Connection>> open;
    for (int i = 0; i < n; ++i) {
      auto c = co_await DialQuic(pki, port);
      if (!c) co_return;
      open.push_back(*c);
    }
    // A moment for the last handshakes' packets to settle on the server.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    // Read while the vector still holds the connections open. Growth of 6000 KiB over 300
    // connections gives 20 KiB each.
    out = {(ResidentKiB(server_pid) - server_before) / n, (SelfResidentKiB() - self_before) / n};
    for (auto& c : open) (void)c->CloseWithError(0, "");
    asio::steady_timer drain(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await drain.async_wait(asio::use_awaitable);
  });
  return out;
}

void PrintTransfer(const char* name, const Transfer& t, size_t size, const Transfer& base) {
  if (!t.ok) {
    std::printf("  %-34s failed\n", name);
    return;
  }
  // Speed is in decimal megabytes, CPU per binary GiB. 64 MiB in 0.1 s is 671.1 MB/s, and 0.05 CPU
  // seconds for it is 0.80 s/GiB. In the ratios, above 1 means faster for speed but costlier for
  // CPU.
  const double mbps = double(size) / t.seconds / 1e6, gib = double(size) / double(1u << 30);
  const double base_mbps = double(size) / base.seconds / 1e6;
  std::printf("  %-34s %8.1f MB/s (%.2fx)  %6.2f CPU s/GiB (%.2fx)\n", name, mbps, mbps / base_mbps, t.cpu / gib,
              t.cpu / base.cpu);
}

int BenchMain(size_t size) {
  if (::access(kNgtcpServer, X_OK) != 0 || ::access(kNgtcpClient, X_OK) != 0) {
    std::fprintf(stderr, "needs ngtcp2's example client and server (packages ngtcp2-client, ngtcp2-server)\n");
    return 1;
  }
  // Declared before the two children and so destroyed after them: the servers are stopped before
  // the object behind their certificate files goes.
  tls::testing::TestPki pki;
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "server");
  const auto htdocs = pki.Dir() / "htdocs", download = pki.Dir() / "download";
  std::filesystem::create_directories(htdocs);
  std::filesystem::create_directories(download);
  {
    // ngtcp2's server reads this file from disk, while ours makes the same bytes in memory. The
    // block closes the stream, so the file is complete before a server starts.
    std::ofstream f(htdocs / "file", std::ios::binary);
    std::vector<char> chunk(kChunk, 0x5a);
    for (size_t n = 0; n < size; n += kChunk) f.write(chunk.data(), std::streamsize(std::min(kChunk, size - n)));
  }
  // Our server, and ngtcp2's.
  auto ours = Spawn({"/proc/self/exe", "--serve", cert, key, std::to_string(size)}, true);
  if (!ours) return 1;
  char line[64] = {};
  FILE* from = ::fdopen(ours->out, "r");
  // The FILE now owns the descriptor; clearing it here keeps the destructor from closing it a
  // second time.
  ours->out = -1;
  unsigned udp = 0, tcp = 0;
  // Blocks until our server prints its ports. If it exits before that, fgets meets the end of the
  // pipe and the run stops.
  if (!from || !std::fgets(line, sizeof line, from) || std::sscanf(line, "%u %u", &udp, &tcp) != 2) return 1;
  // ngtcp2's server takes its port on the command line, so one is picked by binding to port 0. The
  // socket closes when the lambda returns, which frees the port for the server.
  const uint16_t ngtcp_port = [] {
    asio::io_context io;
    asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
    return s.local_endpoint().port();
  }();
  auto ngtcp = Spawn({kNgtcpServer, "-q", "-d", htdocs.string(), "127.0.0.1", std::to_string(ngtcp_port), key, cert},
                     false, (pki.Dir() / "server.log").string());
  // A successful spawn says nothing about the server listening yet, hence the trial handshakes
  // below, up to 100 of them.
  if (!ngtcp) return 1;
  // Wait until ngtcp2's server answers.
  for (int i = 0; i < 100 && !testing::RunTask(
                                 [&]() -> Task<bool> { co_return (co_await DialQuic(pki, ngtcp_port)).has_value(); });
       ++i) {
  }

  // Memory is measured before the handshake and download rounds, whose allocations would otherwise
  // already be in the servers' resident size.
  const int idle = 300;
  std::printf("resident memory per idle connection, %d open\n", idle);
  const auto mem_ng = IdleMemory(pki, ngtcp->pid, ngtcp_port, idle);
  const auto mem_ours = IdleMemory(pki, ours->pid, uint16_t(udp), idle);
  std::printf("  %-34s %8.1f KiB\n", "ngtcp2 server", mem_ng.first);
  std::printf("  %-34s %8.1f KiB (%.2fx)\n", "our server", mem_ours.first, mem_ours.first / mem_ng.first);
  // The client's figure is from the first round: the second reuses the memory the first freed.
  std::printf("  %-34s %8.1f KiB (%.2fx the ngtcp2 server's)\n", "our client", mem_ng.second,
              mem_ng.second / mem_ng.first);
  const int n = 200;
  std::printf("full handshakes per second, our client, %d in a row\n", n);
  const double hs_ours = HandshakesPerSecond(n, [&]() -> Task<bool> {
    auto c = co_await DialQuic(pki, uint16_t(udp));
    if (c) (void)(*c)->CloseWithError(0, "");
    co_return c.has_value();
  });
  const double hs_ng = HandshakesPerSecond(n, [&]() -> Task<bool> {
    auto c = co_await DialQuic(pki, ngtcp_port);
    if (c) (void)(*c)->CloseWithError(0, "");
    co_return c.has_value();
  });
  const double hs_tls = HandshakesPerSecond(n, [&]() -> Task<bool> {
    auto c = co_await DialTls(pki, uint16_t(tcp));
    if (c) (void)(*c)->Close();
    co_return c.has_value();
  });
  std::printf("  %-34s %8.0f /s\n", "against ngtcp2 server", hs_ng);
  std::printf("  %-34s %8.0f /s (%.2fx)\n", "against our server", hs_ours, hs_ours / hs_ng);
  std::printf("  %-34s %8.0f /s (%.2fx)\n", "TLS over TCP, our engine", hs_tls, hs_tls / hs_ng);

  const int runs = 3;
  std::printf("bulk download of %zu MiB over loopback (best of %d)\n", size >> 20, runs);
  // The reference for every ratio below, so the rows are printed after its ok has been checked.
  const Transfer base = Best(runs, [&] { return NgtcpClientGet(ngtcp->pid, ngtcp_port, size, download); });
  const Transfer ng_ours = Best(runs, [&] { return NgtcpClientGet(ours->pid, uint16_t(udp), size, download); });
  const Transfer ours_ng = Best(runs, [&] {
    return OurClientGet(ngtcp->pid, size, [&]() -> Task<size_t> { co_return co_await Http3Get(pki, ngtcp_port); });
  });
  const Transfer ours_ours = Best(runs, [&] {
    return OurClientGet(ours->pid, size, [&]() -> Task<size_t> { co_return co_await Http3Get(pki, uint16_t(udp)); });
  });
  const Transfer tcp_tls = Best(runs, [&] {
    return OurClientGet(ours->pid, size, [&]() -> Task<size_t> { co_return co_await TlsGet(pki, uint16_t(tcp)); });
  });
  if (!base.ok) {
    std::printf("  ngtcp2 with ngtcp2 failed: no baseline\n");
    std::fclose(from);
    return 1;
  }
  PrintTransfer("ngtcp2 client <- ngtcp2 server", base, size, base);
  PrintTransfer("ngtcp2 client <- our server", ng_ours, size, base);
  PrintTransfer("our client    <- ngtcp2 server", ours_ng, size, base);
  PrintTransfer("our client    <- our server", ours_ours, size, base);
  PrintTransfer("TLS over TCP, our engine", tcp_tls, size, base);

  std::fclose(from);
  return 0;
}

}  // namespace
}  // namespace zelk::bench

int main(int argc, char** argv) {
  // Five arguments: the program, --serve, certificate, key and body size in bytes, in the order
  // BenchMain passes them.
  if (argc == 5 && std::string(argv[1]) == "--serve") {
    return zelk::bench::ServeMain(argv[2], argv[3], std::stoull(argv[4]));
  }
  // Given in MiB and shifted to bytes below: the default 64 becomes 67108864. Text that is not a
  // number makes stoull throw, which ends the program.
  const size_t mib = argc > 1 ? std::stoull(argv[1]) : 64;
  return zelk::bench::BenchMain(mib << 20);
}
