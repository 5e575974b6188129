// The gRPC transport of the typed VMess, VLESS and Trojan inbounds, with our outbounds of the
// same protocols over gRPC and TLS as clients (Debian's v2ray 4.34 has no gRPC): the origin's
// answer comes back; with WebSocket on the same port both transports are served; a client of
// another service name gets nothing through.
#include "kernel/adapter/outbound/trojan/trojan.h"
#include "kernel/adapter/outbound/vless/vless.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/outbound_fetch.h"

namespace zelk::listener::typed {
namespace {

constexpr const char* kUUID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class GrpcInboundTest : public TypedInboundTest {
 protected:
  // The entry's kind and users; its port.
  int Listen(const std::string& kind, const std::string& users, const std::string& transports) {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    EXPECT_TRUE(pair);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners:\n  - name: g\n    type: {}\n    listen: 127.0.0.1\n    port: {}\n    users: {}\n{}"
                    "    certificate: |\n{}    private-key: |\n{}",
                    kind, port, users, transports, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
    EXPECT_FALSE(AddressOf("g").empty()) << kind;
    return port;
  }
  std::string Fetch(const std::string& kind, const std::string& entry, const std::string& path) {
    if (kind == "vmess")
      return FetchThroughOutbound<outbound::VmessOption>(rig_, entry, &outbound::NewVmess, origin_.Port(), path);
    if (kind == "vless") {
      return FetchThroughOutbound<outbound::vless::VlessOption>(rig_, entry, &outbound::vless::NewVless, origin_.Port(),
                                                                path);
    }
    return FetchThroughOutbound<outbound::TrojanOption>(rig_, entry, &outbound::NewTrojan, origin_.Port(), path);
  }
};

struct Kind {
  const char* name;
  const char* users;   // of the listener
  const char* client;  // the outbound's credentials and TLS switch
};
const Kind kKinds[] = {
    {"vmess", "[{username: u, uuid: 7c9e6679-7425-40de-944b-e07fc1f90ae7}]",
     "uuid: {}, alterId: 0, cipher: auto, tls: true"},
    {"vless", "[{username: u, uuid: 7c9e6679-7425-40de-944b-e07fc1f90ae7}]", "uuid: {}, tls: true"},
    {"trojan", "[{username: u, password: tro}]", "password: tro"},
};

std::string Client(const Kind& k, int port, const std::string& transport) {
  return fmt::format(
      "{{name: o, type: {}, server: 127.0.0.1, port: {}, {}, skip-cert-verify: true, "
      "servername: inbound.test, sni: inbound.test, {}}}",
      k.name, port, fmt::format(fmt::runtime(k.client), kUUID), transport);
}

TEST_F(GrpcInboundTest, OurOutboundsOverGrpc) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const int port = Listen(k.name, k.users, "    grpc-service-name: tunnel-svc\n");
    EXPECT_EQ(Fetch(k.name, Client(k, port, "network: grpc, grpc-opts: {grpc-service-name: tunnel-svc}"), "/grpc"),
              "origin:/grpc");
    EXPECT_NE(Fetch(k.name, Client(k, port, "network: grpc, grpc-opts: {grpc-service-name: other}"), "/other"),
              "origin:/other");
  }
}

TEST_F(GrpcInboundTest, WebSocketAndGrpcOnOnePort) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const int port = Listen(k.name, k.users, "    grpc-service-name: /custom/path\n    ws-path: /ws\n");
    EXPECT_EQ(Fetch(k.name, Client(k, port, "network: grpc, grpc-opts: {grpc-service-name: /custom/path}"), "/g"),
              "origin:/g");
    EXPECT_EQ(Fetch(k.name, Client(k, port, "network: ws, ws-opts: {path: /ws}"), "/w"), "origin:/w");
  }
}

}  // namespace
}  // namespace zelk::listener::typed
