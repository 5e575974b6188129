// Test support: Debian's v2ray as the client of an inbound. A SOCKS inbound (the readiness
// port, and how curl gets in) and optional extra inbounds sit in front of one outbound.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"

namespace zelk::listener::typed {

inline constexpr const char* kV2ray = "/usr/bin/v2ray";

// Stream settings of the outbound: plain TCP, TLS that accepts any certificate, WebSocket on
// a path (optionally over that TLS).
inline std::string PlainStream() { return R"({"network":"tcp"})"; }
inline std::string TLSStream() {
  return R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"inbound.test"}})";
}
inline std::string WSStream(const std::string& path, bool tls = false) {
  return R"({"network":"ws","wsSettings":{"path":")" + path + R"("})" +
         (tls ? R"(,"security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"inbound.test"}})" : "}");
}

// A UDP inbound that forwards every datagram to 127.0.0.1:`to` through the outbound.
inline std::string UDPForwardInbound(int port, int to) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(to) +
         R"(,"network":"udp"}})";
}

class V2rayClient {
 public:
  // `outbound` is the outbound's JSON without its closing brace; `stream` its stream settings.
  V2rayClient(int socksPort, const std::string& outbound, const std::string& stream,
              const std::vector<std::string>& extraInbounds = {}) {
    std::string inbounds = R"({"listen":"127.0.0.1","port":)" + std::to_string(socksPort) +
                           R"(,"protocol":"socks","settings":{"udp":false}})";
    for (const auto& in : extraInbounds) inbounds += "," + in;
    const std::string config = R"({"log":{"loglevel":"none"},"inbounds":[)" + inbounds + R"(],"outbounds":[)" +
                               outbound + R"(,"streamSettings":)" + stream + "}]}";
    path_ = std::filesystem::temp_directory_path() /
            ("zelk-v2ray-" + std::to_string(::getpid()) + "-" + std::to_string(socksPort) + ".json");
    std::ofstream(path_) << config;
    proc_ = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{kV2ray, "-config", path_.string()});
    ready_ = zelk::testing::WaitTcpListening(socksPort);
  }
  ~V2rayClient() {
    proc_.reset();
    std::filesystem::remove(path_);
  }
  bool Ready() const { return ready_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<zelk::testing::PeerProcess> proc_;
  bool ready_ = false;
};

}  // namespace zelk::listener::typed
