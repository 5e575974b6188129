// A management client of Debian's openvpn server (--management <socket> unix
// --management-client-auth) that defers each connecting client: it answers the client's
// connect with client-pending-auth for `timeout` seconds and, when `grantAfter` is given,
// authorises the client that long afterwards with client-auth-nt. Runs on a thread of its
// own until destroyed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace zelk::testing {

class PendingAuthorizer {
 public:
  PendingAuthorizer(std::string socketPath, int timeout, std::optional<std::chrono::milliseconds> grantAfter)
      : path_(std::move(socketPath)), timeout_(timeout), grant_after_(grantAfter), thread_([this] { run(); }) {}
  ~PendingAuthorizer() {
    stop_ = true;
    thread_.join();
  }
  // When the pending authentication was sent; unset before.
  std::optional<std::chrono::steady_clock::time_point> PendingSince() const {
    std::lock_guard l(mu_);
    return pending_at_;
  }
  bool Granted() const { return granted_; }
  // What the server said, for failure messages.
  std::string Transcript() const {
    std::lock_guard l(mu_);
    return transcript_;
  }

 private:
  void send(int fd, const std::string& line) {
    (void)::write(fd, line.data(), line.size());
    std::lock_guard l(mu_);
    transcript_ += "<< " + line;
  }
  int connect() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !stop_ && std::chrono::steady_clock::now() < until;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  void run() {
    const int fd = connect();
    if (fd < 0) return;
    std::string buffer, cid, kid, pendingCid, pendingKid;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
          std::lock_guard l(mu_);
          transcript_ += ">> " + line + "\n";
        }
        // >CLIENT:CONNECT,{CID},{KID}, then the client's environment up to >CLIENT:ENV,END.
        if (line.starts_with(">CLIENT:CONNECT,")) {
          const std::string ids = line.substr(16);
          const size_t comma = ids.find(',');
          cid = ids.substr(0, comma);
          kid = comma == std::string::npos ? "0" : ids.substr(comma + 1);
        } else if (line == ">CLIENT:ENV,END" && !cid.empty()) {
          pendingCid = cid;
          pendingKid = kid;
          send(fd, "client-pending-auth " + cid + " " + kid + " WEB_AUTH::https://sso.invalid/ " +
                       std::to_string(timeout_) + "\n");
          cid.clear();  // an established client's environment ends the same way
          std::lock_guard l(mu_);
          pending_at_ = std::chrono::steady_clock::now();
        }
      }
      std::optional<std::chrono::steady_clock::time_point> since;
      {
        std::lock_guard l(mu_);
        since = pending_at_;
      }
      if (grant_after_ && since && !granted_ && std::chrono::steady_clock::now() - *since >= *grant_after_) {
        send(fd, "client-auth-nt " + pendingCid + " " + pendingKid + "\n");
        granted_ = true;
      }
    }
    ::close(fd);
  }

  const std::string path_;
  const int timeout_;
  const std::optional<std::chrono::milliseconds> grant_after_;
  std::atomic<bool> stop_{false}, granted_{false};
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> pending_at_;
  std::string transcript_;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace zelk::testing
