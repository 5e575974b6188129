/*
 * Starts a core program as a child process and plays the other end of its link over a Unix socket
 * or loopback TCP. UiPeer listens from its constructor on, so its address can go into the child's
 * arguments before Accept takes the connection. After that, frames pass both ways, each a
 * four-byte little-endian length followed by the payload. CoreProcess captures the child's
 * standard error through a pipe that is read only inside Wait, so the collected text is complete
 * once Wait has returned an exit status.
 */
#include "tests/core/ui_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "kernel/common/posix/core_environment.h"
#include "kernel/common/testing/tree_paths.h"

extern char** environ;

namespace zelk::testing {
namespace {

// Keeps the socket paths of several peers in one process apart; the pid in the path separates
// processes.
std::atomic<int> g_counter{0};

// Positive when the descriptor is ready, which includes a hang-up, 0 on time-out and -1 on error.
// A zero limit only looks, without waiting.
int PollFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count()));
}

}  // namespace

CoreProcess::CoreProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& binary) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child except for the copy made as its standard
  // error, so end of stream can follow its exit.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_s{binary.empty() ? ProgramPath("ZelkCloudCore") : binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers refer into argv_s, which must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment the UI starts the core with; another build (a benchmark's baseline) keeps
  // this process's own, as the UI of its time started it.
  std::vector<std::string> env_s;
  std::vector<std::string> base;
  for (char** e = environ; *e; ++e) base.emplace_back(*e);
  for (auto& kv : binary.empty() ? posix::CoreEnvironment(environ) : base) {
    // An inherited value is dropped, so the child sees this variable only if `env` sets it.
    if (kv.rfind("NIMBRA_CORE_DEBUG=", 0) == 0) continue;
    env_s.push_back(std::move(kv));
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("spawn");
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  stderr_fd_ = pipefd[0];
}

CoreProcess::~CoreProcess() {
  // A recorded status means Wait has already reaped the child, and its pid may belong to another
  // process by now.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void CoreProcess::Signal(int sig) { ::kill(pid_, sig); }

int CoreProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    // Drain standard error so a chatty core never blocks on a full pipe.
    char buf[4096];
    while (PollFor(stderr_fd_, POLLIN, std::chrono::milliseconds(0)) > 0) {
      ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
      // At end of stream poll keeps reporting the descriptor ready, so this break is what ends the
      // loop.
      if (n <= 0) break;
      stderr_.append(buf, static_cast<size_t>(n));
    }
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Takes what was written between the last drain and the exit. These reads block until every copy
  // of the write end is closed, whatever the limit.
  char buf[4096];
  ssize_t n;
  while ((n = ::read(stderr_fd_, buf, sizeof buf)) > 0) stderr_.append(buf, static_cast<size_t>(n));
  // Death by a signal is reported as a shell does: SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

UiPeer::UiPeer(bool tcp) {
  if (tcp) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the kernel picked a free one at bind, and getsockname tells
    // which.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = std::to_string(ntohs(a.sin_port));
  } else {
    path_ = "/tmp/zelk_ui_test_" + std::to_string(::getpid()) + "_" + std::to_string(g_counter++) + ".sock";
    ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    address_ = path_;
  }
  ::listen(listen_fd_, 4);
}

UiPeer::~UiPeer() {
  CloseConnection();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool UiPeer::Accept(std::chrono::milliseconds limit) {
  if (PollFor(listen_fd_, POLLIN, limit) <= 0) return false;
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_fd_ >= 0;
}

// Loops because send may take only part of the bytes. A failed send ends it silently, and
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void UiPeer::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(conn_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void UiPeer::SendFrame(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  // Lowest byte first: a payload of 300 bytes gets the header 44, 1, 0, 0.
  char h[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  SendRaw(std::string(h, 4) + payload);
}

bool UiPeer::ReadExact(char* p, size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t got = 0;
  while (got < n) {
    // The limit covers all n bytes, not each read; a remainder under one millisecond rounds to 0
    // and counts as time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || PollFor(conn_fd_, POLLIN, left) <= 0) return false;
    ssize_t r = ::recv(conn_fd_, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::string> UiPeer::ReadFrame(std::chrono::milliseconds limit) {
  unsigned char h[4];
  if (!ReadExact(reinterpret_cast<char*>(h), 4, limit)) return std::nullopt;
  // The top byte is widened first, since shifting it as an int could reach the sign bit.
  uint32_t n = h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
  std::string payload(n, '\0');
  // An empty frame yields an empty string, distinct from nullopt. The payload gets the full limit
  // anew, so a call may take up to twice the limit.
  if (n && !ReadExact(payload.data(), n, limit)) return std::nullopt;
  return payload;
}

std::optional<nlohmann::json> UiPeer::ReadJson(std::chrono::milliseconds limit) {
  auto f = ReadFrame(limit);
  if (!f) return std::nullopt;
  // Only a missing frame gives nullopt; a payload that is not valid JSON makes parse throw.
  return nlohmann::json::parse(*f);
}

void UiPeer::CloseConnection() {
  if (conn_fd_ >= 0) ::close(conn_fd_);
  // Lets the destructor call this again after a test has closed the connection itself.
  conn_fd_ = -1;
}

}  // namespace zelk::testing
