// Test support: a helper service on a temporary Unix socket that answers each request with
// what the test's reply function says (one request per connection).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::app::testing {

// A single thread, started by the constructor and joined by the destructor, serves connections one
// after another. The reply function runs on that thread, so state it shares with the test needs
// its own guarding.
class FakeHelper {
 public:
  // The request line ("POST /start HTTP/1.1") and body in, the whole HTTP reply out.
  using Reply = std::function<std::string(const std::string& line, const std::string& body)>;

  // A socket file left at the path would make bind fail, so it is removed first.
  FakeHelper(std::string path, Reply reply) : path_(std::move(path)), reply_(std::move(reply)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    // A failure here only clears ok_; accept then fails too, Serve returns and the destructor can
    // still join the thread.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
    // Started in the body rather than the initializer list because Serve uses mu_ and requests_,
    // which are declared after thread_ and so constructed later.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHelper() {
    // The flag and the shutdown come before the join, since the thread may be blocked in accept.
    // The descriptor is closed after the join, when the thread no longer uses it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool Listening() const { return ok_; }
  // The request lines and bodies seen so far.
  std::vector<std::pair<std::string, std::string>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  static std::string Http(int status, const std::string& body, std::optional<std::string> protocol = std::nullopt,
                          const std::string& type = "application/json") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (protocol) r += "x-zelkcloud-helper-protocol: " + *protocol + "\r\n";
    return r + "\r\n" + body;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t head_end = std::string::npos, len = 0;
      // Reads until the header block and the announced body are in: with the blank line found at
      // 40 and a Content-Length of 5, that takes 40 + 4 + 5 = 49 bytes. Without the header, len
      // stays 0 and the request ends at the blank line.
      for (;;) {
        head_end = req.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto cl = req.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) len = std::stoul(req.substr(cl + 16));
          if (req.size() >= head_end + 4 + len) break;
        }
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string line = req.substr(0, req.find("\r\n"));
      std::string body = head_end == std::string::npos ? "" : req.substr(head_end + 4, len);
      {
        // Recorded before the reply is written, so a client holding its reply finds the request in
        // Requests(). The lock is released before reply_ runs, so reply_ may call Requests()
        // itself.
        std::lock_guard lock(mu_);
        requests_.emplace_back(line, body);
      }
      std::string reply = reply_(line, body);
      ssize_t w = ::write(c, reply.data(), reply.size());
      (void)w;
      ::close(c);
    }
  }

  std::string path_;
  Reply reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

}  // namespace zelk::app::testing
