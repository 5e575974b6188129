// Our Hysteria (version 1) server on a thread of its own for tests, with the TCP and UDP echo
// targets of the Hysteria 2 rig beside it.
#pragma once

#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/hysteria/core/server.h"
#include "kernel/transport/hysteria2/test_server.h"

namespace zelk::hysteria::testing {

using TestServer = hysteria2::testing::BasicTestServer<Server, ServerConfig>;

// The test PKI's leaf (example.test, 127.0.0.1) under ALPN "hysteria", with the password.
inline ServerConfig TestServerConfig(tls::testing::TestPki& pki, std::string password) {
  ServerConfig c;
  auto tls = std::make_shared<tls::ServerConfig>();
  tls->certificate = pki.Certificate(pki.Leaf("P-256"));
  tls->alpn = {"hysteria"};
  c.tls = tls;
  c.authenticate = [password](ByteView auth) {
    return std::string_view(reinterpret_cast<const char*>(auth.data()), auth.size()) == password;
  };
  return c;
}

}  // namespace zelk::hysteria::testing
