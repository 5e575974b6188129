// Helpers of the QUIC tests: deterministic payloads, their digests, reading a stream whole,
// peer processes, a listener on a thread of its own, ngtcp2's example server as a fixture.
// Their bodies are compiled once, in test_support.cpp, instead of in every test that includes
// this header.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/transport/quic/listener.h"

namespace zelk::quic::testing {

std::vector<uint8_t> TestBytes(size_t size);
std::string Sha256Hex(const std::vector<uint8_t>& data);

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
netio::Task<Result<std::vector<uint8_t>>> EchoThrough(Connection& conn, const std::vector<uint8_t>& payload);

// Waits, looking every few milliseconds, until `done` holds; false when `limit` passed first.
netio::Task<bool> WaitUntil(std::function<bool()> done, std::chrono::seconds limit = std::chrono::seconds(20));

// Answers every request stream of a connection with ":status 200" and the body: just
// enough HTTP/3 (RFC 9114) for a client that fetches one file.
// When the connection ends, `address_changes` gets the server's count of client address changes.
netio::Task<void> ServeHttp3(std::shared_ptr<Connection> conn, const std::vector<uint8_t>* body,
                             std::atomic<int64_t>* address_changes);

// Echoes stream after stream; `stats_at_end` gets the connection's statistics when it ended.
netio::Task<void> EchoStreams(std::shared_ptr<Connection> conn, std::promise<Stats>* stats_at_end);

uint16_t FreeUdpPort();

// A peer program, its output in `log`; killed when the test ends unless it exited first.
// With `hold_stdin` its standard input is a pipe kept open until then, for programs that
// stop at the end of their input.
class PeerProgram {
 public:
  PeerProgram(std::vector<std::string> argv, const std::string& log, bool hold_stdin = false);
  ~PeerProgram();
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;
  bool Started() const { return pid_ > 0; }
  // Waits for the program to exit: true when it exited with status 0.
  bool Wait();
  // The same for `limit` at most: nothing when the program still runs then.
  std::optional<bool> WaitFor(std::chrono::milliseconds limit);
  // Ends the program at once (SIGKILL) and waits for it.
  void Kill();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A file's bytes to its end, whatever its kind (a pipe, a /proc file); empty when it cannot be
// opened or read.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

struct PeerRun {
  bool exited_ok = false;
  std::string log;
};

// What a peer program may take by default: below the CTest limit of a test of one case (120 s),
// with room for what the case does after it.
inline constexpr std::chrono::seconds kPeerLimit{60};

// Runs a peer program to its end: whether it exited with status 0, and its output. One still
// running after `limit` is killed and fails the running case, which names it and shows its
// output, instead of hanging until CTest ends the whole test.
PeerRun RunPeer(std::vector<std::string> argv, const std::string& log, std::chrono::seconds limit = kPeerLimit);

// The Go QUIC library from Debian (packages golang-go, golang-github-lucas-clemente-quic-go-dev),
// for test peers written in Go.
inline constexpr const char* kGo = "/usr/bin/go";
inline constexpr const char* kQuicGoSource = "/usr/share/gocode/src/github.com/lucas-clemente/quic-go";
bool HaveQuicGo();

// Builds a Go program from Debian's Go sources in GOPATH mode, nothing fetched; the build
// cache outlives the test. A first build with a cold cache may take most of a test's limit.
PeerRun BuildGoProgram(const std::string& source, const std::filesystem::path& binary, const std::string& log);

// The port a starting program announces with a line "<prefix> N" in its log; 0 when no such
// line came within ten seconds.
uint16_t AnnouncedPort(const std::string& log, const std::string& prefix);

// A listener on a thread of its own, whose io_context outlives everything made on it.
struct ServerThread {
  boost::asio::io_context io;
  std::thread thread;
  netio::PacketConnPtr socket;  // closed from the test thread to stop the server
  uint16_t port = 0;

  ~ServerThread();
};

// Runs a listener that hands each connection to `handle`, on `address` and `port` (0: any free
// one).
void StartServer(ServerThread& st, std::shared_ptr<const tls::ServerConfig> tls,
                 std::function<netio::Task<void>(std::shared_ptr<Connection>)> handle, Config config = {},
                 uint16_t port = 0, const std::string& address = "127.0.0.1");

// Our client to a server on this host's port, trusting the test PKI, ALPN "h3".
netio::Task<Result<std::shared_ptr<Connection>>> DialLocal(tls::testing::TestPki& pki, uint16_t port,
                                                           Config config = {});

std::shared_ptr<tls::ServerConfig> ServerTls(tls::testing::TestPki& pki);

// A UDP relay on this host between a client and a server on `server_port`. Once armed it
// holds the server's datagrams back until the client sent a 0-RTT packet, so that a client's
// 0-RTT data leaves before the server's answer however loaded the machine is.
class ZeroRttGate {
 public:
  explicit ZeroRttGate(uint16_t server_port);
  ~ZeroRttGate();
  uint16_t Port() const;
  // Holds the server's datagrams from now until the client's next 0-RTT packet.
  void Arm();
  int ZeroRttDatagrams() const;

 private:
  struct Relay;
  std::unique_ptr<Relay> relay_;
};

inline constexpr const char* kServerBinary = "/usr/sbin/gtlsserver";
// ngtcp2's example client from Debian (package ngtcp2-client).
inline constexpr const char* kClientBinary = "/usr/bin/gtlsclient";

// ngtcp2's example server from Debian (package ngtcp2-server) serving files from a
// directory of the test's own, killed when the test ends.
class NgtcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void Serve(std::vector<std::string> extra = {});
  std::string ServerLog();
  // Dials the server, retrying while it starts up.
  netio::Task<Result<std::shared_ptr<Connection>>> DialPeer(Config config = {});

  tls::testing::TestPki pki_;
  std::pair<std::string, std::string> leaf_;
  std::filesystem::path htdocs_;
  uint16_t port_ = 0;
  std::unique_ptr<PeerProgram> server_;
};

}  // namespace zelk::quic::testing
