// Test support: the servers a Hysteria 2 entry meets in the failure cases. Our own Hysteria 2
// server with one password, and a plain HTTP/3 web site (ngtcp2's server, package
// ngtcp2-server) standing where a Hysteria 2 server should be: it answers the authentication
// request as any web site answers a page it does not have, as a masquerading server does.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/hysteria2/test_server.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::testing {

struct Hysteria2Peer {
  explicit Hysteria2Peer(const std::string& password) : server(hysteria2::testing::TestServerConfig(pki, password)) {}
  int Port() const { return server.Running() ? server.ports[0] : 0; }

  tls::testing::TestPki pki;
  hysteria2::testing::TestServer server;
};

class PlainHttp3Site {
 public:
  static bool Installed() { return ::access(quic::testing::kServerBinary, X_OK) == 0; }

  PlainHttp3Site() : port_(FreeLoopbackPort()) {
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "site");
    const auto htdocs = pki_.Dir() / "htdocs";
    std::filesystem::create_directories(htdocs);
    program_ = std::make_unique<quic::testing::PeerProgram>(
        std::vector<std::string>{quic::testing::kServerBinary, "-q", "-d", htdocs.string(), "127.0.0.1",
                                 std::to_string(port_), key, cert},
        (pki_.Dir() / "site.log").string());
    // Ready once its UDP port is taken.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         program_->Started() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (!UdpPortFree(port_)) {
        ready_ = true;
        break;
      }
    }
  }
  // 0 when the site did not start.
  int Port() const { return ready_ ? port_ : 0; }

 private:
  static bool UdpPortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) == 0;
    ::close(fd);
    return free;
  }

  tls::testing::TestPki pki_;
  int port_;
  bool ready_ = false;
  std::unique_ptr<quic::testing::PeerProgram> program_;
};

}  // namespace zelk::testing
