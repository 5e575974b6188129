// Test support: a tiny NTP server on loopback UDP, on its own thread, whose clock runs a
// given offset away from the system clock.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/ntp/service/query.h"

namespace zelk::ntp::service::testing {

// Answers 48-byte NTP requests on a loopback UDP port from a background thread, stamping replies
// with the system clock shifted by a chosen offset. The constructor binds the port and starts
// Serve, which waits on both the socket and a pipe; the destructor writes to the pipe to end that
// loop. The request count and the last first byte are atomics, as the thread writes them while a
// test reads them.
class NtpResponder {
 public:
  struct Options {
    std::chrono::milliseconds offset{0};
    bool silent = false;  // read requests, never answer
  };

  explicit NtpResponder(Options options) : options_(options) {
    int port = 0;
    fd_ = zelk::testing::BindLoopback(SOCK_DGRAM, &port);
    if (fd_ < 0 || pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("responder setup failed");
    port_ = static_cast<uint16_t>(port);
    // Started last, since Serve reads fd_ and stop_ without a lock and both must be set by then.
    thread_ = std::thread([this] { Serve(); });
  }
  ~NtpResponder() {
    (void)!write(stop_[1], "x", 1);
    // The join comes before the closes, so the thread never polls a closed descriptor.
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }
  int requests() const { return requests_.load(); }
  // The first byte of the last request.
  int first_byte() const { return first_byte_.load(); }

 private:
  static void Put(std::array<uint8_t, 48>& p, size_t at, uint64_t v) {
    // Big-endian: i = 0 shifts by 56 and stores the top byte, i = 7 shifts by 0 and stores the
    // lowest.
    for (size_t i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }

  void Serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) return;
      std::array<uint8_t, 48> in{};
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 48) continue;
      ++requests_;
      first_byte_ = in[0];
      if (options_.silent) continue;
      const auto now = std::chrono::system_clock::now() + options_.offset;
      std::array<uint8_t, 48> out{};
      out[0] = 0x24;                                                  // version 4, server
      out[1] = 1;                                                     // stratum
      // The client's transmit time is echoed as the origin, which lets a client match the reply to
      // its request.
      std::copy(in.begin() + 40, in.begin() + 48, out.begin() + 24);  // origin
      Put(out, 32, ToNtpTime(now));
      Put(out, 40, ToNtpTime(now));
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Options options_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> first_byte_{0};
  std::thread thread_;
};

}  // namespace zelk::ntp::service::testing
