/*
 * Drives the HTTP control server from outside with curl, raw sockets and a WebSocket client, and
 * checks what comes back on the wire. A typical case fills a Config, hands it to the fixture's
 * Start and then talks to the addresses found in addr_, tls_addr_ and unix_addr_; the configs ask
 * for port 0, so the real port is known only from there. Some cases change process-wide state such
 * as the UI path, the request timeout or the descriptor limit, and either put it back or run in a
 * process of their own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/testing/child_test.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/component/ca/test_certs.h"
#include "kernel/hub/route/test_server.h"

namespace zelk::route {
namespace {

using testing::Curl;
using testing::HeadValue;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

class ServerTest : public testing::ServerFixture {
 protected:
  // A page's preflight before a PATCH /configs that asks for private-network access.
  testing::CurlReply PrivateNetworkPreflight(const std::string& origin) {
    // Url needs the address of a running server, so this is called after Start.
    return Curl({"-X", "OPTIONS", "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: PATCH", "-H",
                 "Access-Control-Request-Private-Network: true", Url("/configs")});
  }
};

// One secret guards both transports: reaching the Unix socket through the file system does not
// replace the header.
TEST_F(ServerTest, SecretGuardsEveryRouteOverTcpAndUnix) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.UnixAddr = (dir_ / "run" / "api" / "ctl.sock").string();
  cfg.Secret = "s3cret";
  Start(cfg);
  ASSERT_FALSE(addr_.empty());
  ASSERT_EQ(unix_addr_, cfg.UnixAddr);

  auto none = Curl({Url("/")});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "{\"message\":\"Unauthorized\"}\n");
  EXPECT_EQ(HeadValue(none.head, "Content-Type"), "application/json");

  auto ok = Curl({"-H", "Authorization: Bearer s3cret", Url("/")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"hello\":\"Pardus\"}\n");
  // The scheme is matched exactly: a lower-case "bearer" or a second space before the right secret
  // is refused like a wrong secret.
  EXPECT_EQ(Curl({"-H", "Authorization: bearer s3cret", Url("/")}).status, 401);
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer  s3cret", Url("/")}).status, 401);
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer wrong", Url("/version")}).status, 401);

  auto unix = Curl({"--unix-socket", unix_addr_, "-H", "Authorization: Bearer s3cret", "http://ctl/version"});
  EXPECT_EQ(unix.status, 200);
  EXPECT_EQ(unix.body, "{\"prime\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(Curl({"--unix-socket", unix_addr_, "http://ctl/version"}).status, 401);

  // Masking with 0777 drops the file type bits, leaving the permissions: 0755 for the directory,
  // and 0666 for the socket, which lets every local user who reaches the path connect, so the
  // secret has to do the guarding.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "run" / "api").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(unix_addr_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// An unknown path gives 404, while a known path with a method it does not serve gives 405.
TEST_F(ServerTest, EmptySecretOpensEverythingAndUnknownPathsAnswer404) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  Start(cfg);
  EXPECT_EQ(Curl({Url("/")}).status, 200);
  auto missing = Curl({Url("/no/such/route")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Curl({"-X", "POST", Url("/version")}).status, 405);
  // No UI directory: no UI routes.
  EXPECT_EQ(Curl({Url("/ui")}).status, 404);
  // Level names are case-sensitive: "WARNING" is refused here, while the log stream case further
  // down gets its frames with "warning".
  auto level = Curl({Url("/logs?level=WARNING")});
  EXPECT_EQ(level.status, 400);
  EXPECT_EQ(level.body, "{\"message\":\"Body invalid\"}\n");
}

// Browsers send no Authorization header with a preflight, so a 401 here would lock out every page,
// even one that knows the secret. The grant names the asking origin.
TEST_F(ServerTest, PreflightNeedsNoCredentials) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  cfg.Cors.AllowOrigins = {"http://dash.test"};
  Start(cfg);
  auto got = Curl(
      {"-X", "OPTIONS", "-H", "Origin: http://dash.test", "-H", "Access-Control-Request-Method: GET", Url("/proxies")});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(HeadValue(got.head, "Access-Control-Max-Age"), "300");
  EXPECT_EQ(HeadValue(got.head, "Access-Control-Allow-Origin"), "http://dash.test");
}

// What a web page in the user's browser sends to a server without a secret: its own origin,
// preflights asking for private-network access, and (through DNS rebinding) its own name as
// Host. The default CORS settings ("*", private network allowed) grant none of it.
TEST_F(ServerTest, BrowserPagesCannotDriveAServerWithoutSecret) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  // The braces fill the allowed origins first, then the private-network flag.
  cfg.Cors = {{"*"}, true};
  Start(cfg);
  auto port = addr_.substr(addr_.rfind(':') + 1);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
  };
  // Every request goes to the same loopback address; only the headers differ. The first three fail
  // on a foreign Origin, the next four on a foreign Host, and the last four must pass, so that the
  // checks do not shut out local tools or the server's own page.
  const std::vector<Case> cases = {
      {"cross-origin read", {"-H", "Origin: http://evil.example", Url("/configs")}, 403},
      {"cross-origin mode switch",
       {"-X", "PATCH", "-H", "Origin: http://evil.example", "-H", "Content-Type: application/json", "-d",
        "{\"mode\":\"global\"}", Url("/configs")},
       403},
      {"opaque origin", {"-H", "Origin: null", Url("/")}, 403},
      {"rebound name", {"-H", "Host: evil.example:" + port, Url("/configs")}, 403},
      {"rebound name, same origin",
       {"-H", "Host: evil.example:" + port, "-H", "Origin: http://evil.example:" + port, Url("/")},
       403},
      {"rebound name without port", {"-H", "Host: evil.example", Url("/")}, 403},
      {"name ending in a loopback address", {"-H", "Host: 127.0.0.1.evil.example", Url("/")}, 403},
      {"local tool", {Url("/")}, 200},
      {"local tool by name", {"-H", "Host: localhost:" + port, Url("/")}, 200},
      {"IPv6 loopback name", {"-H", "Host: [::1]:" + port, Url("/")}, 200},
      {"the server's own page", {"-H", "Origin: http://127.0.0.1:" + port, Url("/")}, 200},
  };
  // The grant header has to be missing from the 200 replies as well: the wildcard in the config
  // must not surface when there is no secret.
  for (const auto& c : cases) {
    auto got = Curl(c.args);
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(HeadValue(got.head, "Access-Control-Allow-Origin"), "") << c.what;
  }

  auto preflight = PrivateNetworkPreflight("http://evil.example");
  EXPECT_EQ(preflight.status, 403);
  EXPECT_EQ(HeadValue(preflight.head, "Access-Control-Allow-Origin"), "");
  EXPECT_EQ(HeadValue(preflight.head, "Access-Control-Allow-Private-Network"), "");
}

TEST_F(ServerTest, ListedOriginsKeepTheirGrantsWithoutSecret) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Cors = {{"*", "http://dash.test"}, true};
  Start(cfg);
  auto preflight = PrivateNetworkPreflight("http://dash.test");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(HeadValue(preflight.head, "Access-Control-Allow-Origin"), "http://dash.test");
  EXPECT_EQ(HeadValue(preflight.head, "Access-Control-Allow-Private-Network"), "true");
  auto read = Curl({"-H", "Origin: http://dash.test", Url("/")});
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(HeadValue(read.head, "Access-Control-Allow-Origin"), "http://dash.test");
}

// The Host and Origin that gave 403 without a secret now reach the secret check. The answer is 401
// with a "*" grant, so the page can read the refusal, and the right header then gets 200.
TEST_F(ServerTest, WithASecretBrowsersMeetTheSecretInstead) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  Start(cfg);
  auto page = Curl({"-H", "Host: evil.example", "-H", "Origin: http://evil.example", Url("/")});
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(HeadValue(page.head, "Access-Control-Allow-Origin"), "*");
  auto dashboard = Curl({"-H", "Origin: http://evil.example", "-H", "Authorization: Bearer s3cret", Url("/")});
  EXPECT_EQ(dashboard.status, 200);
}

TEST_F(ServerTest, EmptySecretRefusesAddressesOtherHostsReach) {
  // Three ways to write "all interfaces": the IPv4 wildcard, an empty host and the IPv6 wildcard.
  for (std::string addr : {"0.0.0.0:0", ":0", "[::]:0"}) {
    // Subscribed before the re-creation, since the error may be logged at any moment after that
    // call. Each address has its own subscription, so a line left from the previous round cannot
    // match.
    auto sub = log::Subscribe();
    Config cfg;
    cfg.Addr = addr;
    ReCreateServer(cfg, rt_.Executor());
    std::string line;
    // At most 100 waits of 50 ms, about 5 s. Other log lines are skipped but use up a round. If
    // the line never comes, it stays empty and the find below fails with the address in the
    // message.
    for (int i = 0; i < 100 && line.empty(); ++i) {
      auto e = sub.ReceiveFor(std::chrono::milliseconds(50));
      if (e && e->Payload.starts_with("External controller listen error")) line = e->Payload;
    }
    log::UnSubscribe(sub);
    EXPECT_NE(line.find("an empty secret allows only a loopback address"), std::string::npos) << addr << ": " << line;
    EXPECT_EQ(ListenAddr(ServerKind::kPlain), "") << addr;
  }
  // With a secret the same address is served.
  Config open;
  open.Addr = "0.0.0.0:0";
  open.Secret = "s3cret";
  Start(open);
  EXPECT_NE(addr_, "");
}

// The secret is set but no request here sends it: the UI files are served without credentials, so
// staying inside the directory is what protects everything else on disk.
TEST_F(ServerTest, UiDirectoryIsServedWithoutLeavingIt) {
  std::filesystem::create_directories(dir_ / "ui" / "js");
  std::ofstream(dir_ / "ui" / "index.html") << "<html>home</html>";
  std::ofstream(dir_ / "ui" / "js" / "app.js") << "let x = 1;";
  // A sibling of "ui", so a single ".." would be enough to reach it.
  std::ofstream(dir_ / "secret.txt") << "outside";
  SetUIPath((dir_ / "ui").string());
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  Start(cfg);
  // The route tree took its directory when Start built it. Clearing the path now does not disturb
  // this server and keeps UI routes out of later cases.
  SetUIPath("");
  auto redirect = Curl({Url("/ui")});
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(HeadValue(redirect.head, "Location"), "/ui/");
  EXPECT_EQ(Curl({Url("/ui/")}).body, "<html>home</html>");
  auto js = Curl({Url("/ui/js/app.js")});
  EXPECT_EQ(js.body, "let x = 1;");
  EXPECT_EQ(HeadValue(js.head, "Content-Type"), "text/javascript; charset=utf-8");
  // Without --path-as-is curl would fold the ".." away itself and the server would never see it.
  // The second try hides the dots as %2e, which matters if decoding happens after a path check.
  auto escape = Curl({"--path-as-is", Url("/ui/../secret.txt")});
  EXPECT_NE(escape.body, "outside");
  auto encoded = Curl({"--path-as-is", Url("/ui/%2e%2e/secret.txt")});
  EXPECT_NE(encoded.body, "outside");
}

TEST_F(ServerTest, TlsServesWithTheConfiguredPair) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  // The config takes the PEM text itself, not a file name.
  cfg.Certificate = pair->CertPEM;
  cfg.PrivateKey = pair->KeyPEM;
  Start(cfg);
  ASSERT_FALSE(tls_addr_.empty());
  // With -k curl accepts a certificate that no known authority has signed, which a freshly
  // generated pair needs.
  auto got = Curl({"-k", "https://" + tls_addr_ + "/version"});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"prime\":true,\"version\":\"1.10.0\"}\n");
}

// A plain blocking connection to a "host:port" on loopback.
int DialControl(const std::string& addr) {
  // Gives -1 when the connection fails, with the socket already closed; otherwise the caller owns
  // the descriptor. Only the port is taken from addr, the host is always 127.0.0.1.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendText(int fd, const std::string& s) {
  // With MSG_NOSIGNAL a connection the server has already closed gives an error instead of a
  // SIGPIPE that would end the test process. A partial send counts as failure.
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

// Reads until the server closes the connection (what it sent before, if anything, in *got);
// false when it is still open after 20 s.
bool ClosedByServer(int fd, std::string* got = nullptr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close. An error counts too, because a server that closes with unread
    // input may answer with a reset.
    if (n <= 0) return true;
    if (got) got->append(buf, size_t(n));
  }
  return false;
}

// Silent and slow clients are closed once the request timeout has passed, on the plain and
// the TLS server, at the first request and between kept-alive ones; a reply that streams for
// longer than the timeout is not cut.
TEST_F(ServerTest, ClientsThatDoNotSendARequestInTimeAreClosed) {
  // Set before Start, because a deadline already armed keeps its old length.
  SetRequestTimeout(std::chrono::milliseconds(300));
  // Puts the default back on every way out, including the early return of a failed ASSERT; the
  // timeout is shared by the whole process.
  struct Restore {
    ~Restore() { SetRequestTimeout(std::chrono::seconds(30)); }
  } restore;
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Certificate = pair->CertPEM;
  cfg.PrivateKey = pair->KeyPEM;
  Start(cfg);
  ASSERT_FALSE(addr_.empty());
  ASSERT_FALSE(tls_addr_.empty());

  struct Case {
    std::string what;
    std::string addr;
    std::string send;
  };
  // Each case stalls at a different point: before the first byte, in the request line, in the
  // head, in the body (7 of 100 bytes sent) and in the TLS handshake. The record needs its
  // explicit length 6, since it holds a zero byte at which a plain C string would end.
  const std::vector<Case> cases = {
      {"idle", addr_, ""},
      {"half a request line", addr_, "GET /vers"},
      {"a head without its end", addr_, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a body shorter than its length", addr_,
       "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"path\""},
      {"no TLS handshake", tls_addr_, ""},
      {"half a TLS record", tls_addr_, std::string("\x16\x03\x01\x02\x00\x01", 6)},
  };
  for (const auto& c : cases) {
    int fd = DialControl(c.addr);
    ASSERT_GE(fd, 0) << c.what;
    if (!c.send.empty()) ASSERT_TRUE(SendText(fd, c.send)) << c.what;
    EXPECT_TRUE(ClosedByServer(fd)) << c.what;
    ::close(fd);
  }

  // Kept alive after an answer: the next request has its own time.
  int kept = DialControl(addr_);
  ASSERT_GE(kept, 0);
  // HTTP/1.1 without "Connection: close" keeps the connection open after the reply, so it is the
  // timeout that ends it.
  ASSERT_TRUE(SendText(kept, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string answered;
  EXPECT_TRUE(ClosedByServer(kept, &answered));
  EXPECT_NE(answered.find("\"version\":\"1.10.0\""), std::string::npos) << answered;
  ::close(kept);

  // /traffic sends a line a second: the second line comes after the timeout has passed.
  int stream = DialControl(addr_);
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(SendText(stream, "GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string lines;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t count = 0;
  // A stream cut by the timeout makes recv return 0 and leaves the loop with fewer than two lines,
  // which fails the check below.
  while (count < 2 && std::chrono::steady_clock::now() < until) {
    pollfd p{stream, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(stream, buf, sizeof buf, 0);
    if (n <= 0) break;
    lines.append(buf, size_t(n));
    // Counted over all the text so far, as one recv may bring part of a line or several. Each
    // closing brace stands for one line.
    count = size_t(std::count(lines.begin(), lines.end(), '}'));
  }
  EXPECT_GE(count, 2u) << lines;
  ::close(stream);
}

double ProcessCpuSeconds() {
  // User and system time of all threads together, so an accept loop spinning on a server thread
  // shows up here.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Out of descriptors with a client waiting, the accept loop pauses between attempts instead of
// retrying at once (which burned a core), and serves the client once descriptors are free.
TEST_F(ServerTest, DISABLED_OutOfDescriptorsAcceptBacksOff) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  Start(cfg);
  ASSERT_FALSE(addr_.empty());
  // "Connection: close" makes the server hang up after the reply. A kept-alive connection would
  // stay open for the 30 s timeout, longer than the 20 s ClosedByServer waits.
  const std::string version = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  {
    // Meets the server's paths once while descriptors are free.
    int warm = DialControl(addr_);
    ASSERT_GE(warm, 0);
    ASSERT_TRUE(SendText(warm, version));
    EXPECT_TRUE(ClosedByServer(warm));
    ::close(warm);
  }
  // The warm connection's teardown and the start of the process's background threads (log
  // writer, statistics ticker...) end before the descriptors run out: the sanitizer's check of a
  // dynamic type opens a pipe, and without one it reports sound objects as broken.
  ASSERT_TRUE(zelk::log::Flush());
  DrainIoThreads();
  ASSERT_TRUE(zelk::testing::WaitForSleepingThreads()) << "the process's threads never all slept";
  // Made while descriptors are still available; connecting it later needs no new one.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit drops. The hard limit stays, so the process may raise it again afterwards,
  // and a low number keeps the list of fillers short.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every free number below the limit taken: the server's accept has none left.
  std::vector<int> fillers;
  // dup hands out the lowest free number, so this also fills gaps left by closed descriptors. It
  // must stop with EMFILE; another error would mean the table is not full.
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server cannot accept: the kernel completes the handshake and leaves the
  // connection in the listen queue.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const double before = ProcessCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the window the loop is watched over
  const double spent = ProcessCpuSeconds() - before;
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Descriptors are given back before anything is checked, so that the reply and the reporting
  // have some to work with.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // For a window of 1.5 s the bound is 0.5 s of CPU. A loop that retries without a pause would use
  // close to the full 1.5 s.
  EXPECT_LT(spent, window / 3) << "the process spent " << spent << " s of CPU in " << window
                               << " s while the accept had no descriptor";
  // The same connection that waited in the queue is now served, which shows that the accept loop
  // paused and did not give up.
  ASSERT_TRUE(SendText(client, version));
  std::string answered;
  EXPECT_TRUE(ClosedByServer(client, &answered));
  EXPECT_NE(answered.find("\"version\""), std::string::npos) << answered;
  ::close(client);
}

// The normal run skips names beginning with DISABLED_, so this starts that case in a child
// process, where the exhausted descriptor table and the CPU measurement are not mixed up with
// other cases. Zero means it passed.
TEST(ServerFlood, OutOfDescriptorsAcceptBacksOff) {
  EXPECT_EQ(zelk::testing::RunDisabledTestInChild("ServerTest.DISABLED_OutOfDescriptorsAcceptBacksOff"), 0)
      << "the case failed in its process";
}

TEST_F(ServerTest, ClientCertificatesAreRequiredWhenACaIsSet) {
  auto root = ca::testing::MakeCA();
  auto client = ca::testing::MakeCert({.commonName = "client"}, &root);
  auto server = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(server);
  // The server takes PEM text, but curl wants files, hence the copies on disk.
  std::ofstream(dir_ / "client.pem") << client.CertPEM();
  std::ofstream(dir_ / "client.key") << client.KeyPEM();
  Config cfg;
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Certificate = server->CertPEM;
  cfg.PrivateKey = server->KeyPEM;
  cfg.ClientAuthCert = root.CertPEM();  // with an empty policy: require and verify
  Start(cfg);
  ASSERT_FALSE(tls_addr_.empty());
  auto url = "https://" + tls_addr_ + "/version";
  // Compared with "not 200" because a refused handshake yields no HTTP status of its own.
  EXPECT_NE(Curl({"-k", url}).status, 200);
  auto with = Curl({"-k", "--cert", (dir_ / "client.pem").string(), "--key", (dir_ / "client.key").string(), url});
  EXPECT_EQ(with.status, 200);
  // Made without a parent, so it does not chain to root: having some certificate is not enough.
  auto stranger = ca::testing::MakeCert({.commonName = "stranger"});
  std::ofstream(dir_ / "stranger.pem") << stranger.CertPEM();
  std::ofstream(dir_ / "stranger.key") << stranger.KeyPEM();
  EXPECT_NE(
      Curl({"-k", "--cert", (dir_ / "stranger.pem").string(), "--key", (dir_ / "stranger.key").string(), url}).status,
      200);
}

TEST_F(ServerTest, ReCreationsTakeEffectInCallOrder) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  Start(cfg);
  auto first = addr_;
  ASSERT_EQ(Curl({Url("/")}).status, 200);
  // Three in a row: each closes its predecessor, and the last one's secret is in force.
  for (auto secret : {"one", "two", "three"}) {
    // ReCreateServer takes the config by value, so changing the secret on the next round does not
    // reach a call already made.
    cfg.Secret = secret;
    ReCreateServer(cfg, rt_.Executor());
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // The servers of "one" and "two" may be up for a moment. They answer 401 to "three", so the loop
  // goes on until the last one is in place or 5 s have passed.
  while (std::chrono::steady_clock::now() < until) {
    addr_ = ListenAddr(ServerKind::kPlain);
    if (!addr_.empty() && addr_ != first) {
      status = Curl({"-H", "Authorization: Bearer three", Url("/")}).status;
      if (status == 200) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer two", Url("/")}).status, 401);
  // Status 0 stands for no HTTP reply at all.
  EXPECT_EQ(Curl({"http://" + first + "/"}).status, 0);  // nothing listens there any more
}

// A program started while the server runs must not keep its port open once it is closed.
TEST_F(ServerTest, ListenersStayOutOfChildProcesses) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  Start(cfg);
  pid_t child = 0;
  // Arrays rather than literals, because argv wants pointers to writable characters. The 30 s only
  // have to outlast the check of the port.
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  // Nothing here asks for descriptors to be closed, so a listener not marked close-on-exec would
  // live on in the child and keep the port open.
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  CloseServers();
  // CloseServers takes effect on the runtime, so the port is tried only after the listener is
  // reported gone.
  EXPECT_EQ(testing::WaitListen(ServerKind::kPlain, false), "");
  auto port = addr_.substr(addr_.rfind(':') + 1);
  // Opening /dev/tcp is a feature of bash, not of every sh, so bash is called by name. It exits
  // with an error when the connection is refused.
  int rc = std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + "' 2>/dev/null").c_str());
  // The child is ended and reaped before the check, so it is not left behind.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_NE(rc, 0) << "the port still accepts connections";
}

// ---- streams over WebSocket (Beast client) and HTTP --------------------------------------

struct WsClient {
  // Declared before ws, which is built on it. It is never run, as all calls are blocking ones.
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  bool Open(const std::string& hostport, const std::string& target) {
    auto colon = hostport.rfind(':');
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto eps = resolver.resolve(hostport.substr(0, colon), hostport.substr(colon + 1), ec);
    if (ec) return false;
    boost::asio::connect(ws.next_layer(), eps, ec);
    if (ec) return false;
    // A server that answers with a plain HTTP status such as 401 fails the handshake, so Open
    // gives false for it just as for a failed connection.
    ws.handshake(hostport, target, ec);
    return !ec;
  }
  // Blocks until one whole message has arrived. An error gives "", which callers must check before
  // they parse.
  std::string Read() {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    if (ec) return "";
    return boost::beast::buffers_to_string(buf.data());
  }
};

TEST_F(ServerTest, ConnectionsStreamOverWebSocketWithToken) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.Secret = "s3cret";
  Start(cfg);
  // The secret travels as a query parameter here, since browsers cannot set an Authorization
  // header on a WebSocket.
  WsClient bad;
  EXPECT_FALSE(bad.Open(addr_, "/connections?token=wrong"));
  // Sent with curl because WsClient would only report false. The bad interval has to be refused
  // before the upgrade, while a status and a body can still be sent.
  auto refused = Curl({"-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H",
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H", "Sec-WebSocket-Version: 13",
                       Url("/connections?token=s3cret&interval=abc")});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"message\":\"Body invalid\"}\n");

  WsClient c;
  ASSERT_TRUE(c.Open(addr_, "/connections?token=s3cret&interval=50"));
  // Taken after the handshake, when the first snapshot may already be on its way. Two more
  // intervals make about 100 ms, and the bound of 90 leaves 10 ms of slack.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto frame = c.Read();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame.back(), '\n');
    auto j = nlohmann::json::parse(frame);
    EXPECT_TRUE(j.contains("downloadTotal"));
    EXPECT_TRUE(j.contains("connections"));
  }
  // Three snapshots: one at once, then one per 50 ms interval.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

TEST_F(ServerTest, MemoryStartsWithZeroAndLogsStreamStructuredWarnings) {
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  Start(cfg);
  WsClient mem;
  ASSERT_TRUE(mem.Open(addr_, "/memory"));
  // The first line is a fixed zero and not a measurement; the second one carries real usage.
  auto first = nlohmann::json::parse(mem.Read());
  EXPECT_EQ(first["inuse"], 0);
  EXPECT_EQ(first["oslimit"], 0);
  auto second = nlohmann::json::parse(mem.Read());
  EXPECT_GT(second["inuse"].get<uint64_t>(), 0u);
  EXPECT_EQ(second["oslimit"], 0);

  WsClient logs;
  ASSERT_TRUE(logs.Open(addr_, "/logs?level=warning&format=structured"));
  // The subscription starts with the stream; log until a line arrives.
  std::atomic<bool> done{false};
  // One line could be logged before the subscription exists and be lost, so the pair repeats every
  // 20 ms. The info line goes first, so a missing level filter would likely show it.
  std::thread writer([&] {
    while (!done) {
      log::Infoln("route test info line");
      log::Warnln("route test warning line");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto frame = logs.Read();
  // Must be set before join, which would otherwise wait for ever. No ASSERT may stand between the
  // thread's start and here: returning with a joinable thread ends the process.
  done = true;
  writer.join();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), '\n');
  auto j = nlohmann::json::parse(frame);
  // The query says "warning", but the structured form calls the level "warn".
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["message"], "route test warning line");
  EXPECT_EQ(j["fields"], nlohmann::json::array());
  EXPECT_EQ(j["time"].get<std::string>().size(), 8u);

  // Over plain HTTP the stream is a never-ending body of JSON lines.
  auto http = Curl({"--max-time", "1", Url("/memory")});
  EXPECT_EQ(http.body.substr(0, http.body.find('\n') + 1), "{\"inuse\":0,\"oslimit\":0}\n");
}

}  // namespace
}  // namespace zelk::route
