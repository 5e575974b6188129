// Test support: Debian's v2ray as the client of an inbound. A SOCKS inbound (the readiness
// port, and how curl gets in) and optional extra inbounds sit in front of one outbound.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "kernel/common/testing/proxy_peers.h"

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

class V2rayClient : public zelk::testing::ConfiguredPeer {
 public:
  // `outbound` is the outbound's JSON without its closing brace; `stream` its stream settings.
  V2rayClient(int socksPort, const std::string& outbound, const std::string& stream,
              const std::vector<std::string>& extraInbounds = {})
      : ConfiguredPeer("zelk-v2ray", socksPort) {
    std::string inbounds = R"({"listen":"127.0.0.1","port":)" + std::to_string(socksPort) +
                           R"(,"protocol":"socks","settings":{"udp":false}})";
    for (const auto& in : extraInbounds) inbounds += "," + in;
    std::ofstream(dir_.File("config.json"))
        << R"({"log":{"loglevel":"none"},"inbounds":[)" << inbounds << R"(],"outbounds":[)" << outbound
        << R"(,"streamSettings":)" << stream << "}]}";
    Start({kV2ray, "-config", dir_.File("config.json")});
  }
};

}  // namespace zelk::listener::typed
