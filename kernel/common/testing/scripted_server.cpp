/*
 * Plays a list of read and write steps to one accepted client on a worker thread. The constructor
 * binds, listens and starts the thread, Serve walks the steps, and the destructor releases a held
 * connection, wakes the thread and joins it. The mutex guards the recorded bytes and the release
 * flag, which both threads touch.
 */
#include "kernel/common/testing/scripted_server.h"
#include "kernel/common/testing/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk::testing {

ScriptedServer::ScriptedServer(std::vector<Step> steps, bool holdOpen) {
  int port = 0;
  listen_fd_ = BindLoopback(SOCK_STREAM, &port);
  // On failure port_ stays 0 and no thread starts, hence the joinable check in the destructor.
  if (listen_fd_ < 0 || ::listen(listen_fd_, 4) != 0) return;
  port_ = port;
  thread_ = std::thread([this, steps = std::move(steps), holdOpen]() mutable { Serve(std::move(steps), holdOpen); });
}

ScriptedServer::~ScriptedServer() {
  Release();
  // Wakes a thread still polling for a client; the descriptor is closed only after the join,
  // because the thread uses it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedServer::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::string ScriptedServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void ScriptedServer::Serve(std::vector<Step> steps, bool holdOpen) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string seen;  // of the current step
  for (const auto& step : steps) {
    seen.clear();
    while (step.until.empty() ? seen.size() < step.read : seen.find(step.until) == std::string::npos) {
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, 5000) <= 0) break;
      char buf[1024];
      // Reading towards a text goes byte by byte, so nothing after it is taken from the next step.
      const size_t want = step.until.empty() ? std::min(sizeof buf, step.read - seen.size()) : 1;
      const ssize_t n = ::read(fd, buf, want);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<size_t>(n));
    }
    if (!step.write.empty() && ::write(fd, step.write.data(), step.write.size()) < 0) break;
  }
  if (holdOpen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return released_; });
  }
  ::close(fd);
}

}  // namespace zelk::testing
