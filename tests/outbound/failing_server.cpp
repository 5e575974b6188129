/*
 * Serves loopback clients one at a time on a background thread until the destructor sets the stop
 * flag, and counts a process's descriptors through /proc.
 */
#include "tests/outbound/failing_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/core/core_session.h"

namespace zelk::testing {

FailingServer::FailingServer(std::string reply) : reply_(std::move(reply)) {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

FailingServer::~FailingServer() {
  stop_ = true;
  // Serve() must end before the descriptor is closed, or it could poll a reused number.
  thread_.join();
  ::close(listen_fd_);
}

void FailingServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout lets the loop notice stop_ within about 50 ms when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    // Wait briefly for the client's first bytes, so the close is a reply to its handshake.
    pollfd in{c, POLLIN, 0};
    if (::poll(&in, 1, 200) > 0) {
      char buf[512];
      (void)::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    }
    if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

int OpenDescriptors(int pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // An error midway through the listing also gives -1, not a partial count.
  return ec ? -1 : n;
}

}  // namespace zelk::testing
