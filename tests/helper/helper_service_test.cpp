// The helper end to end, as root: the server on a temporary socket, clients that connect as
// the owner or as strangers (forked children with their own credentials), real core processes
// (a small fake core whose digest the test computes), and the service mode as a separate
// process ended by SIGTERM or SIGINT.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/service/hub/sha256.h"
#include "helper/service/linux/service.h"

namespace zelk::helper_linux {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kOwnerUid = 54321;
constexpr uint32_t kOwnerGid = 54322;
constexpr uid_t kNobody = 65534;
constexpr const char* kSessionA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kSessionB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::string FileDigest(const std::string& path) {
  hub::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return hub::Sha256OfFile(fd.Get()).value();
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    for (char& c : value) c = c == '\t' ? ' ' : c;
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// ---- a client in a child process with its own credentials ----

struct ClientResult {
  bool connected = false;
  std::string bytes;
  int read_error = 0;  // errno of the read that ended the exchange, 0 at a clean EOF
};

// Where a client waits for Open().
enum class Gate { kNone, kBeforeConnect, kBeforeSecond };

// Connects to the socket as uid/gid, writes `first`, writes `second`, then reads until the
// server closes; the gate holds it at one of those points until Open(). Everything the child
// does after fork is async-signal-safe: the test process has the server's threads running.
class Client {
 public:
  Client(const std::string& socket, uid_t uid, gid_t gid, std::string first,
         std::string second = {}, Gate gate_at = Gate::kNone)
      : first_(std::move(first)), second_(std::move(second)) {
    int result[2], sent[2], gate[2];
    EXPECT_EQ(::pipe2(result, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(sent, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::syscall(SYS_setgroups, 0, nullptr);
      ::syscall(SYS_setresgid, gid, gid, gid);
      ::syscall(SYS_setresuid, uid, uid, uid);
      char c;
      if (gate_at == Gate::kBeforeConnect) (void)!::read(gate[0], &c, 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      SendAll(fd, first_.data(), first_.size());
      (void)!::write(sent[1], "s", 1);
      if (gate_at == Gate::kBeforeSecond) (void)!::read(gate[0], &c, 1);
      SendAll(fd, second_.data(), second_.size());
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
          int e = errno;
          // The error goes last, after a marker byte count of zero is impossible to confuse:
          // the parent reads it from the exit status.
          ::_exit(e == ECONNRESET ? 4 : 5);
        }
        if (n == 0) break;
        (void)!::write(result[1], buf, static_cast<size_t>(n));
      }
      ::_exit(0);
    }
    ::close(result[1]);
    ::close(sent[1]);
    ::close(gate[0]);
    result_ = result[0];
    sent_ = sent[0];
    gate_ = gate[1];
  }
  ~Client() {
    if (pid_ > 0 && !finished_) Finish();
    ::close(sent_);
    ::close(gate_);
  }

  // Blocks until the first part has been written.
  void WaitSent() {
    char c;
    (void)!::read(sent_, &c, 1);
  }
  void Open() { (void)!::write(gate_, "g", 1); }

  ClientResult Finish() {
    finished_ = true;
    ClientResult r;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(result_, buf, sizeof buf);
      if (n <= 0) break;
      r.bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(result_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.connected = code == 0 || code == 4 || code == 5;
    r.read_error = code == 4 ? ECONNRESET : code == 5 ? EIO : 0;
    return r;
  }

 private:
  static void SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  std::string first_, second_;
  pid_t pid_ = -1;
  int result_ = -1, sent_ = -1, gate_ = -1;
  bool finished_ = false;
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

// head: the reply to a HEAD request, whose Content-Length counts a body that is not sent.
Reply Parse(const std::string& raw, bool head_request = false) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << raw;
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  r.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
    pos = next + 2;
  }
  if (auto it = r.headers.find("content-length"); it != r.headers.end() && !head_request) {
    EXPECT_EQ(r.body.size(), std::stoul(it->second));
  }
  return r;
}

std::string Request(std::string method, std::string target, std::string body = {}) {
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: NimbraHelperService\r\nConnection: close\r\n", method, target);
  if (!body.empty()) {
    req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  }
  return req + "\r\n" + body;
}

std::string StartBody(const std::string& address, const std::string& session) {
  return fmt::format(R"({{"address":"{}","sessionId":"{}"}})", address, session);
}
std::string StopBody(const std::string& session) {
  return fmt::format(R"({{"sessionId":"{}"}})", session);
}

// The UI's side of the core link: a listening socket at a valid core address, owned by the
// owner, that the fake core connects to.
class CoreLink {
 public:
  CoreLink() {
    static std::atomic<unsigned> counter{0};
    path_ = fmt::format("/tmp/ZelkCloudSocket_{}{}.sock", ::getpid() % 100000, counter++);
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::chown(path_.c_str(), kOwnerUid, kOwnerGid), 0);
  }
  ~CoreLink() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

  // Accepts the core's connection and returns its report line.
  std::string AcceptCore() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    if (conn_ >= 0) ::close(conn_);
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string line;
    char c;
    while (line.size() < 8192) {
      pollfd q{conn_, POLLIN, 0};
      if (::poll(&q, 1, 5000) != 1 || ::read(conn_, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }
  void Command(char c) { ASSERT_EQ(::write(conn_, &c, 1), 1); }

 private:
  std::string path_;
  int fd_ = -1, conn_ = -1;
};

class HelperServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starts cores as another user: needs root";
    char tmpl[] = "/tmp/helper-service-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/helper.sock";
    core_ = HELPER_FAKE_CORE;
    digest_ = FileDigest(core_);
  }
  void TearDown() override {
    service_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  hub::EnvLookup OwnerEnv() const {
    return [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == hub::kOwnerUidVar) return std::to_string(kOwnerUid);
      if (std::string_view(name) == hub::kOwnerGidVar) return std::to_string(kOwnerGid);
      return std::nullopt;
    };
  }

  void StartService() {
    ServiceConfig config{
        .socket_path = socket_,
        .owner = {kOwnerUid, kOwnerGid},
        .image = {.core_path = [this]() -> hub::HelperResult<std::string> { return CorePath(); },
                  .own_executable = hub::OwnExecutablePath,
                  .sha256 = digest_},
        .env = OwnerEnv(),
        .stop_on_signals = false,
    };
    service_ = std::make_unique<HelperService>(std::move(config));
    auto started = service_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
  }

  std::string CorePath() {
    std::lock_guard lock(core_mu_);
    return core_;
  }
  void SetCorePath(std::string path) {
    std::lock_guard lock(core_mu_);
    core_ = std::move(path);
  }

  Reply Call(std::string method, std::string target, std::string body = {}) {
    Client client(socket_, kOwnerUid, client_gid_, Request(method, target, body));
    ClientResult r = client.Finish();
    EXPECT_TRUE(r.connected);
    return Parse(r.bytes, method == "HEAD");
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::string body = Call("GET", "/logs").body;
    size_t pos = 0;
    while (!body.empty()) {
      size_t nl = body.find('\n', pos);
      lines.push_back(body.substr(pos, nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return lines;
  }

  // Waits until the message log holds `line` (the error-stream reader runs on its own).
  bool WaitForLog(const std::string& line) {
    for (int i = 0; i < 100; ++i) {
      auto lines = service_->Log().Lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dir_, socket_, digest_;
  // Clients pass the socket file's mode through its group: the helper's process group, which
  // the unit makes the owner's primary group.
  gid_t client_gid_ = ::getegid();
  std::mutex core_mu_;
  std::string core_;
  std::unique_ptr<HelperService> service_;
};

TEST_F(HelperServiceTest, SocketAndPing) {
  std::ofstream(socket_) << "left over from a previous run";
  StartService();
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, ::getegid());

  Reply ping = Call("GET", "/ping?coreSha256=" + digest_);
  EXPECT_EQ(ping.status, 200u);
  EXPECT_EQ(ping.body, *hub::OwnExecutablePath());
  EXPECT_EQ(ping.headers["x-zelkcloud-helper-protocol"], "6");
  EXPECT_EQ(ping.headers["content-type"], "text/plain; charset=utf-8");

  Reply wrong = Call("GET", "/ping?coreSha256=" + std::string(64, '0'));
  EXPECT_EQ(wrong.status, 409u);
  EXPECT_EQ(wrong.Json(), nlohmann::json::parse(
                              R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})"));
  EXPECT_EQ(LogLines(), std::vector<std::string>{"Helper ping rejected a Core SHA256 mismatch"});

  Reply unknown = Call("GET", "/status");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"code":"notFound","message":"Helper endpoint not found"})");
  EXPECT_EQ(Call("HEAD", "/logs").status, 405u);
}

TEST_F(HelperServiceTest, StrangersAreClosedWithoutAReply) {
  StartService();
  // Members of the socket's group that are not the owner pass the file mode, then the peer
  // check closes them. Root is refused like anyone else.
  struct Case {
    uid_t uid;
    bool sends;
  } cases[] = {{kNobody, false}, {kNobody, true}, {0, false}, {kOwnerUid + 1, true}};
  for (const Case& c : cases) {
    Client client(socket_, c.uid, ::getegid(),
                  c.sends ? Request("GET", "/ping?coreSha256=" + digest_) : "");
    ClientResult r = client.Finish();
    EXPECT_TRUE(r.connected) << c.uid;
    EXPECT_EQ(r.bytes, "") << c.uid;
    // A silent stranger sees a clean end of stream; one that already sent bytes may see the
    // reset that closing unread data causes. Neither gets a byte.
    if (!c.sends) {
      EXPECT_EQ(r.read_error, 0) << c.uid;
    }
  }
  // Nothing was logged and the owner is still served.
  EXPECT_EQ(Call("GET", "/logs").body, "");
  EXPECT_EQ(Call("GET", "/ping?coreSha256=" + digest_).status, 200u);
}

TEST_F(HelperServiceTest, StartsTheCoreAsTheOwnerAndStopsIt) {
  StartService();
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  nlohmann::json j = started.Json();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j["sessionId"], kSessionA);
  pid_t pid = j["pid"].get<pid_t>();
  ASSERT_GT(pid, 0);

  // Real user and group of the owner; effective and saved ones root. Nothing of the
  // helper's descriptors beyond the three standard streams.
  std::string dir = std::filesystem::path(core_).parent_path().string();
  EXPECT_EQ(link.AcceptCore(),
            fmt::format("uid={},0,0 gid={},0,0 cwd={} fds=0,1,2", kOwnerUid, kOwnerGid, dir));
  auto status = ProcStatus(pid);
  EXPECT_EQ(status["Uid"], fmt::format("{} 0 0 0", kOwnerUid));
  EXPECT_EQ(status["Gid"], fmt::format("{} 0 0 0", kOwnerGid));
  EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid)), core_);
  std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid));
  std::string args(std::istreambuf_iterator<char>(cmdline), {});
  EXPECT_EQ(args, core_ + '\0' + link.Path() + '\0');

  // The core's standard error reaches the message log.
  EXPECT_TRUE(WaitForLog("fake core starting"));

  Reply mismatch = Call("POST", "/stop", StopBody(kSessionB));
  EXPECT_EQ(mismatch.status, 409u);
  EXPECT_EQ(
      mismatch.body,
      fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"sessionMismatch"}})", kSessionB));
  EXPECT_TRUE(Alive(pid));

  Reply stopped = Call("POST", "/stop", StopBody(kSessionA));
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, fmt::format(R"({{"sessionId":"{}","stopped":true}})", kSessionA));
  EXPECT_FALSE(Alive(pid));

  Reply again = Call("POST", "/stop", StopBody(kSessionA));
  EXPECT_EQ(again.body, fmt::format(R"({{"sessionId":"{}","stopped":false,"reason":"notRunning"}})",
                                    kSessionA));
}

TEST_F(HelperServiceTest, ErrorStreamLinesAndACoreThatExitedByItself) {
  StartService();
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  ASSERT_FALSE(link.AcceptCore().empty());
  link.Command('l');
  ASSERT_TRUE(WaitForLog("c"));
  auto lines = LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"a", "b", "c"}));

  // It is reaped by the stop, which does not wait for the 3 s.
  auto t0 = std::chrono::steady_clock::now();
  Reply stopped = Call("POST", "/stop", StopBody(kSessionA));
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.Json()["stopped"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(HelperServiceTest, ACoreThatIgnoresSigtermIsKilled) {
  StartService();
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  pid_t pid = started.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link.AcceptCore().empty());
  link.Command('i');
  std::this_thread::sleep_for(100ms);  // let it ignore SIGTERM before the stop

  auto t0 = std::chrono::steady_clock::now();
  Reply stopped = Call("POST", "/stop", StopBody(kSessionA));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.Json()["stopped"], true);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4500ms);
  EXPECT_FALSE(Alive(pid));
}

TEST_F(HelperServiceTest, ANewStartReplacesTheRunningCore) {
  StartService();
  CoreLink link_a, link_b;
  Reply a = Call("POST", "/start", StartBody(link_a.Path(), kSessionA));
  ASSERT_EQ(a.status, 200u) << a.body;
  pid_t pid_a = a.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link_a.AcceptCore().empty());

  Reply b = Call("POST", "/start", StartBody(link_b.Path(), kSessionB));
  ASSERT_EQ(b.status, 200u) << b.body;
  pid_t pid_b = b.Json()["pid"].get<pid_t>();
  EXPECT_FALSE(Alive(pid_a));
  EXPECT_TRUE(Alive(pid_b));
  ASSERT_FALSE(link_b.AcceptCore().empty());

  EXPECT_EQ(Call("POST", "/stop", StopBody(kSessionA)).status, 409u);
  EXPECT_EQ(Call("POST", "/stop", StopBody(kSessionB)).Json()["stopped"], true);
}

TEST_F(HelperServiceTest, ACoreWithAnotherDigestIsRefused) {
  StartService();
  CoreLink link;
  Reply a = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(a.status, 200u) << a.body;
  pid_t pid_a = a.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link.AcceptCore().empty());

  // The same program with one byte more: a different digest.
  std::string tampered = dir_ + "/ZelkCloudCore";
  std::filesystem::copy_file(core_, tampered);
  std::ofstream(tampered, std::ios::app) << '\0';
  ::chmod(tampered.c_str(), 0755);
  SetCorePath(tampered);

  Reply refused = Call("POST", "/start", StartBody(link.Path(), kSessionB));
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body,
            R"({"code":"coreVerificationFailed","message":"Core executable SHA256 mismatch"})");
  // The previous core was stopped all the same, and none runs now.
  EXPECT_FALSE(Alive(pid_a));
  EXPECT_EQ(Call("POST", "/stop", StopBody(kSessionA)).Json()["reason"], "notRunning");
}

TEST_F(HelperServiceTest, AddressMustBeTheOwnersSocket) {
  StartService();
  CoreLink link;
  ASSERT_EQ(::chown(link.Path().c_str(), 0, 0), 0);
  Reply r = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(
      r.body,
      R"({"code":"invalidRequest","message":"Core address is not a socket owned by the Helper owner"})");
}

TEST_F(HelperServiceTest, Http2ClientsAreToldToUseHttp1) {
  StartService();
  Client client(socket_, kOwnerUid, client_gid_, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  ClientResult r = client.Finish();
  ASSERT_EQ(r.bytes.size(), 26u);
  EXPECT_EQ(static_cast<unsigned char>(r.bytes[3]), 0x4);   // SETTINGS
  EXPECT_EQ(static_cast<unsigned char>(r.bytes[12]), 0x7);  // GOAWAY
  EXPECT_EQ(static_cast<unsigned char>(r.bytes[25]), 0xd);  // HTTP_1_1_REQUIRED
}

TEST_F(HelperServiceTest, MalformedAndOversizedRequests) {
  StartService();
  Client garbage(socket_, kOwnerUid, client_gid_, "NOT HTTP\r\n\r\n");
  Reply bad = Parse(garbage.Finish().bytes);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.Json()["code"], "invalidRequest");

  Client big(
      socket_, kOwnerUid, client_gid_,
      "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5000000\r\n\r\n");
  Reply large = Parse(big.Finish().bytes);
  EXPECT_EQ(large.status, 413u);
  EXPECT_EQ(large.Json()["code"], "invalidRequest");
}

TEST_F(HelperServiceTest, KeepAliveServesSeveralRequests) {
  StartService();
  std::string keep = "GET /logs HTTP/1.1\r\nHost: x\r\n\r\n";
  Client client(socket_, kOwnerUid, client_gid_, keep + keep + Request("GET", "/logs"));
  std::string raw = client.Finish().bytes;
  size_t count = 0;
  for (size_t pos = 0; (pos = raw.find("HTTP/1.1 200", pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 3u);
}

TEST_F(HelperServiceTest, FailedAcceptsAreLoggedAndPaused) {
  StartService();
  // The client is forked before the descriptor limit drops, so only the helper runs short;
  // it connects once the limit is down.
  Client client(socket_, kOwnerUid, client_gid_, Request("GET", "/logs"), "", Gate::kBeforeConnect);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  client.Open();

  const std::string line =
      "Helper could not accept a connection: Too many open files (os error 24)";
  bool logged = WaitForLog(line);
  std::this_thread::sleep_for(500ms);
  auto lines = service_->Log().Lines();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(logged);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);  // one attempt per second at most

  // Serving resumes once accepting works again.
  Reply r = Parse(client.Finish().bytes);
  EXPECT_EQ(r.status, 200u);
}

// ---- the service mode as its own process ----

class ServiceProcess {
 public:
  // Runs with the owner's group as its process group, as the unit's Group= line does.
  ServiceProcess(const std::string& socket, const std::string& core, const std::string& digest) {
    std::string uid = std::to_string(kOwnerUid), gid = std::to_string(kOwnerGid);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::syscall(SYS_setresgid, kOwnerGid, kOwnerGid, kOwnerGid);
      ::execl(HELPER_TEST_SERVICE, HELPER_TEST_SERVICE, socket.c_str(), uid.c_str(), gid.c_str(),
              core.c_str(), digest.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 250 && !Serving(socket) && !Reaped(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit in time.
  int WaitExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reaped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  static bool Serving(const std::string& socket) {
    struct stat st {};
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0777) == 0660;
  }
  bool Reaped() {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

TEST_F(HelperServiceTest, SigtermDrainsThenStopsTheCore) {
  ServiceProcess service(socket_, core_, digest_);
  client_gid_ = kOwnerGid;
  struct stat sock {};
  ASSERT_EQ(::stat(socket_.c_str(), &sock), 0);
  EXPECT_EQ(sock.st_uid, 0u);
  EXPECT_EQ(sock.st_gid, kOwnerGid);
  CoreLink link;
  Reply started = Call("POST", "/start", StartBody(link.Path(), kSessionA));
  ASSERT_EQ(started.status, 200u) << started.body;
  pid_t core_pid = started.Json()["pid"].get<pid_t>();
  ASSERT_FALSE(link.AcceptCore().empty());

  // One idle connection, and one request caught half-way when the signal arrives.
  Client idle(socket_, kOwnerUid, client_gid_, "");
  idle.WaitSent();
  std::string request = Request("GET", "/logs");
  Client busy(socket_, kOwnerUid, client_gid_, request.substr(0, 20), request.substr(20),
              Gate::kBeforeSecond);
  busy.WaitSent();
  std::this_thread::sleep_for(300ms);  // both accepted; the busy one is inside its request

  service.Signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  ClientResult idle_result = idle.Finish();  // closed at once, without a reply
  EXPECT_EQ(idle_result.bytes, "");
  EXPECT_TRUE(Alive(core_pid));  // the drain is not over: the core still runs
  service.Signal(SIGTERM);       // a second signal changes nothing

  busy.Open();
  Reply finished = Parse(busy.Finish().bytes);
  EXPECT_EQ(finished.status, 200u);
  EXPECT_EQ(finished.headers["connection"], "close");

  EXPECT_EQ(service.WaitExit(5s), 0);
  EXPECT_FALSE(Alive(core_pid));
  // The socket file stays; new connections are refused.
  struct stat st {};
  EXPECT_EQ(::stat(socket_.c_str(), &st), 0);
  Client late(socket_, kOwnerUid, client_gid_, "");
  EXPECT_FALSE(late.Finish().connected);
}

TEST_F(HelperServiceTest, SigintWithoutACore) {
  ServiceProcess service(socket_, core_, digest_);
  client_gid_ = kOwnerGid;
  EXPECT_EQ(Call("GET", "/ping?coreSha256=" + digest_).status, 200u);
  service.Signal(SIGINT);
  EXPECT_EQ(service.WaitExit(5s), 0);
}

TEST_F(HelperServiceTest, StartUpFailsWithoutTheSocketDirectory) {
  ServiceProcess service(dir_ + "/missing/helper.sock", core_, digest_);
  EXPECT_EQ(service.WaitExit(5s), 1);
}

}  // namespace
}  // namespace zelk::helper_linux
