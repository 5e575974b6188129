// The TLS engine's record layer and both handshake state machines over an arbitrary peer byte
// stream: the first byte picks the side (client or server) and how the stream is cut into
// reads. Checked: no handshake succeeds against bytes that cannot hold a valid signature or
// Finished, and every failure is an error value.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/test_certs.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"

namespace tls = zelk::tls;

namespace {

struct Fixture {
  std::shared_ptr<tls::ServerConfig> server = std::make_shared<tls::ServerConfig>();
  std::shared_ptr<zelk::ca::TLSConfig> client = std::make_shared<zelk::ca::TLSConfig>();
  Fixture() {
    auto leaf = zelk::ca::testing::MakeCert({.altNames = "DNS:example.test"});
    server->certificate = *zelk::ca::X509KeyPair(leaf.CertPEM(), leaf.KeyPEM());
    server->alpn = {"h2"};
    client->ServerName = "example.test";
    client->InsecureSkipVerify = true;  // reach the signature and Finished checks
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fx;
  if (size < 2) return 0;
  bool as_server = data[0] & 1;
  size_t chunk = 1 + data[1] * 8;
  std::deque<std::string> reads;
  for (size_t at = 2; at < size; at += chunk) {
    reads.emplace_back(reinterpret_cast<const char*>(data) + at, std::min(chunk, size - at));
  }
  auto raw = std::make_shared<zelk::net::testconn::ScriptConn>(reads);
  auto r = zelk::testing::RunTask([&]() -> zelk::netio::Task<zelk::Result<std::shared_ptr<tls::Conn>>> {
    if (as_server) co_return co_await tls::Server(raw, fx.server);
    auto plan = tls::StandardClientHello(*fx.client);
    co_return co_await tls::Client(raw, fx.client, std::move(*plan));
  });
  ZELK_FUZZ_CHECK(!r.has_value(), "a handshake against arbitrary bytes fails");
  return 0;
}
