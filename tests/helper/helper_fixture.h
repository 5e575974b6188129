// What the helper's end-to-end tests share: clients in child processes with their own
// credentials, raw HTTP/1.1 replies, the UI's side of the core link, the in-process service
// fixture and the service mode as its own process.
#pragma once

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
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/service/hub/sha256.h"
#include "helper/service/linux/service.h"
#include "kernel/common/posix/unique_fd.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::helper_linux {

using namespace std::chrono_literals;

constexpr uint32_t kOwnerUid = 54321;
constexpr uint32_t kOwnerGid = 54322;
constexpr uid_t kNobody = 65534;
constexpr const char* kSessionA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kSessionB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

inline std::string FileDigest(const std::string& path) {
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return hub::Sha256OfFile(fd.Get()).value();
}

inline bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

inline std::map<std::string, std::string> ProcStatus(pid_t pid) {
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
  Client(const std::string& socket, uid_t uid, gid_t gid, std::string first, std::string second = {},
         Gate gate_at = Gate::kNone)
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

  // Whether the server closed the connection within `timeout`; a client still connected
  // then is killed.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    pollfd p{result_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Replies are read into the pipe while the client waits for the end of stream; only the
      // child's exit closes it.
      if (::poll(&p, 1, static_cast<int>(left.count())) == 1 && !(p.revents & POLLIN)) return true;
      if (p.revents & POLLIN) {
        char buf[4096];
        ssize_t n = ::read(result_, buf, sizeof buf);
        if (n == 0) return closed_early_ = true;
        if (n > 0) early_.append(buf, static_cast<size_t>(n));
      }
    }
    ::kill(pid_, SIGKILL);
    return false;
  }

  ClientResult Finish() {
    finished_ = true;
    ClientResult r;
    r.bytes = std::move(early_);
    char buf[4096];
    while (!closed_early_) {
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
  std::string early_;  // read by WaitClosed
  bool closed_early_ = false;
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

// head: the reply to a HEAD request, whose Content-Length counts a body that is not sent.
inline Reply Parse(const std::string& raw, bool head_request = false) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << raw;
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  // "HTTP/1.1 200 OK" or, from curl, "HTTP/2 200 ".
  std::string status_line = head.substr(0, line_end);
  r.status = static_cast<unsigned>(std::stoul(status_line.substr(status_line.find(' ') + 1, 3)));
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

inline std::string Request(std::string method, std::string target, std::string body = {},
                           std::optional<std::string> content_type = "application/json") {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: NimbraHelperService\r\nConnection: close\r\n", method, target);
  if (!body.empty()) {
    if (content_type) req += fmt::format("Content-Type: {}\r\n", *content_type);
    req += fmt::format("Content-Length: {}\r\n", body.size());
  }
  return req + "\r\n" + body;
}

// ---- HTTP/2 ----

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The preface and an empty SETTINGS frame: an HTTP/2 connection with no stream yet.
inline std::string Http2Opening() { return std::string(kHttp2Preface) + std::string("\0\0\0\x04\0\0\0\0\0", 9); }

inline std::string Http2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift & 0xff));
  return f.append(payload);
}

// One request as HEADERS (HPACK literals without indexing, names and values under 127 bytes)
// and, with a body, one DATA frame.
inline std::string Http2Request(uint32_t stream, std::string_view method, std::string_view path,
                                std::string_view body = {}) {
  std::string block;
  auto field = [&](std::string_view name, std::string_view value) {
    block.push_back('\0');
    block.push_back(static_cast<char>(name.size()));
    block.append(name);
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  };
  field(":method", method);
  field(":scheme", "http");
  field(":path", path);
  field(":authority", "localhost");
  if (!body.empty()) field("content-type", "application/json");
  constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
  std::string out = Http2Frame(0x1, body.empty() ? kEndHeaders | kEndStream : kEndHeaders, stream, block);
  if (!body.empty()) out += Http2Frame(0x0, kEndStream, stream, body);
  return out;
}

struct Http2FrameView {
  uint8_t type;
  uint32_t stream;
  std::string payload;
};

inline std::vector<Http2FrameView> Http2Frames(const std::string& bytes) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::vector<Http2FrameView> frames;
  for (size_t pos = 0; pos + 9 <= bytes.size();) {
    size_t length = byte(pos) << 16 | byte(pos + 1) << 8 | byte(pos + 2);
    if (pos + 9 + length > bytes.size()) break;
    uint32_t stream = (byte(pos + 5) & 0x7f) << 24 | byte(pos + 6) << 16 | byte(pos + 7) << 8 | byte(pos + 8);
    frames.push_back({static_cast<uint8_t>(byte(pos + 3)), stream, bytes.substr(pos + 9, length)});
    pos += 9 + length;
  }
  return frames;
}

// The error code of the first GOAWAY frame among the server's frames, if there is one.
inline std::optional<uint32_t> GoawayCode(const std::string& bytes) {
  for (const auto& f : Http2Frames(bytes)) {
    if (f.type != 0x7 || f.payload.size() < 8) continue;
    uint32_t code = 0;
    for (int i = 4; i < 8; ++i) code = code << 8 | static_cast<unsigned char>(f.payload[i]);
    return code;
  }
  return std::nullopt;
}

struct ProgramResult {
  int status = -1;  // exit status
  std::string out;  // standard output
};

// Runs a program (found on PATH) as uid/gid and collects its standard output.
inline ProgramResult RunAs(uid_t uid, gid_t gid, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::syscall(SYS_setgroups, 0, nullptr);
    ::syscall(SYS_setresgid, gid, gid, gid);
    ::syscall(SYS_setresuid, uid, uid, uid);
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ProgramResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// curl's common arguments for HTTP/2 with prior knowledge on the helper's socket.
inline std::vector<std::string> CurlHttp2(const std::string& socket) {
  return {"curl", "-sS", "--http2-prior-knowledge", "--unix-socket", socket};
}

inline std::string StartBody(const std::string& address, const std::string& session) {
  return fmt::format(R"({{"address":"{}","sessionId":"{}"}})", address, session);
}
inline std::string StopBody(const std::string& session) { return fmt::format(R"({{"sessionId":"{}"}})", session); }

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
    core_ = ::zelk::testing::ProgramPath("helper_fake_core");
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

  void StartService(ServerLimits limits = {}) {
    ServiceConfig config{
        .socket_path = socket_,
        .owner = {kOwnerUid, kOwnerGid},
        .image = {.core_path = [this]() -> hub::HelperResult<std::string> { return CorePath(); },
                  .own_executable = hub::OwnExecutablePath,
                  .sha256 = digest_},
        .env = OwnerEnv(),
        .stop_on_signals = false,
        .limits = limits,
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
    for (int i = 0; i < 500; ++i) {  // up to 10 s on a loaded machine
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

// ---- the service mode as its own process ----

class ServiceProcess {
 public:
  // Runs with the owner's group as its process group, as the unit's Group= line does. With
  // `control`, the test can make its accepts fail as without descriptors (Starve, Restore).
  ServiceProcess(const std::string& socket, const std::string& core, const std::string& digest, bool control = false) {
    std::string uid = std::to_string(kOwnerUid), gid = std::to_string(kOwnerGid);
    int pair[2] = {-1, -1};
    if (control) EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string fd = std::to_string(pair[1]);
    const char* service = ::zelk::testing::ProgramPath("helper_test_service").c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::syscall(SYS_setresgid, kOwnerGid, kOwnerGid, kOwnerGid);
      if (control) ::fcntl(pair[1], F_SETFD, 0);
      ::execl(service, service, socket.c_str(), uid.c_str(), gid.c_str(), core.c_str(), digest.c_str(),
              control ? fd.c_str() : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (control) {
      ::close(pair[1]);
      control_ = pair[0];
    }
    for (int i = 0; i < 250 && !Serving(socket) && !Reaped(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Every accept fails with EMFILE, until Restore.
  void Starve() { Command('s'); }
  void Restore() { Command('r'); }

  ~ServiceProcess() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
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
  void Command(char c) {
    ASSERT_EQ(::write(control_, &c, 1), 1);
    char ack = 0;
    ASSERT_EQ(::read(control_, &ack, 1), 1);
  }
  pid_t pid_ = -1;
  int control_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

}  // namespace zelk::helper_linux
