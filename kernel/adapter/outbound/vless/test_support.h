// Test support of the VLESS outbound tests: adapters from entry text as the proxy parser
// decodes them, destinations, a TCP echo server on the test's loop, and a v2ray of the test's
// own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/adapter/outbound/vless/vless.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::outbound::vless::testsupport {

inline constexpr const char* kV2rayPath = "/usr/bin/v2ray";
inline constexpr const char* kUserID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The entry "{name, port 443 unless given, server 127.0.0.1 unless given, uuid unless given,
// extra}" decoded and built.
inline Result<std::shared_ptr<Vless>> BuildVlessEntry(const std::string& extra) {
  std::string yaml = "{name: v";
  if (extra.find("port:") == std::string::npos) yaml += ", port: 443";
  if (extra.find("server:") == std::string::npos) yaml += ", server: 127.0.0.1";
  if (extra.find("uuid:") == std::string::npos) yaml += std::string(", uuid: ") + kUserID;
  yaml += (extra.empty() ? std::string() : ", " + extra) + "}";
  auto v = structure::ParseYaml(yaml);
  if (!v || !v->IsMap()) return Fail(Error("bad yaml: " + yaml));
  VlessOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(r.error());
  return NewVless(std::move(option));
}

inline api::MetadataPtr Destination(const netio::Addr& to, api::NetWork net = api::NetWork::TCP) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = net;
  md->DstIP = to.ip;
  md->DstPort = to.port;
  return md;
}

inline netio::Addr LoopbackAt(int port) { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)); }

// Writes a patterned message of n bytes through an echoing path and reads it back whole.
inline netio::Task<bool> EchoesIntact(netio::Conn& conn, size_t n) {
  std::string msg(n, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = char('A' + (i * 7) % 26);
  if (!co_await conn.Write(std::as_bytes(std::span(msg)))) co_return false;
  std::string back(msg.size(), '\0');
  if (!co_await netio::ReadFull(conn, std::as_writable_bytes(std::span(back)))) co_return false;
  co_return back == msg;
}

// Accepts and echoes every connection until the listener closes.
inline netio::Task<void> EchoAll(std::shared_ptr<netio::TcpListener> ln) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
  }
}

// v2ray with the JSON configuration `config`, waiting until each of `ports` accepts.
class V2rayPeer {
 public:
  V2rayPeer(tls::testing::TestPki& pki, const std::string& config, const std::vector<int>& ports) {
    auto path = pki.Write("v2ray.json", config);
    proc_ = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{kV2rayPath, "-config", path});
    ready_ = proc_->Started();
    for (int p : ports) ready_ = ready_ && zelk::testing::WaitTcpListening(p);
  }
  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<zelk::testing::PeerProcess> proc_;
  bool ready_ = false;
};

// A VLESS inbound of v2ray on `port` for kUserID, with the stream settings given.
inline std::string V2rayVlessInbound(int port, const std::string& stream) {
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUserID +
         R"("}],"decryption":"none"},"streamSettings":)" + stream + "}";
}

inline std::string V2rayTLS(const std::string& cert, const std::string& key) {
  return R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert + R"(","keyFile":")" + key +
         R"("}]})";
}

}  // namespace zelk::outbound::vless::testsupport
