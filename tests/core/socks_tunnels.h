// Loopback SOCKS5 and HTTP CONNECT clients of the core's mixed port and an origin that holds
// every connection: the rig of the tests that open thousands of relayed tunnels.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zelk::testing {

// Accepts every connection and holds it open until the end.
class HoldingOrigin {
 public:
  HoldingOrigin();
  ~HoldingOrigin();
  int port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Reads exactly n bytes within the limit.
bool ReadExactly(int fd, char* out, size_t n, std::chrono::milliseconds limit);

// A connected socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// A SOCKS5 CONNECT to 127.0.0.1:target over fd (a connection to the proxy, or a tunnel
// through it); whether the proxy answered with success.
bool SocksConnect(int fd, int target);

// An open SOCKS5 tunnel to 127.0.0.1:target through the proxy, or -1.
int SocksTunnel(int proxyPort, int target);

// The same as an HTTP CONNECT: whether the proxy answered 200 (its reply's head read whole).
bool HttpConnect(int fd, int target);
int HttpTunnel(int proxyPort, int target);

// Raises the descriptor limit (soft and, when allowed, hard) to at least n; false when the
// process may not have that many.
bool RaiseDescriptorLimit(unsigned long n);

}  // namespace zelk::testing
