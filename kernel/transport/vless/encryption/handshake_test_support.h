// Test support for the handshakes: settings with fresh keys, a connection that records its
// writes, and one client-server exchange over loopback TCP.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/common/mlkem/mlkem.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/transport/vless/encryption/client.h"
#include "kernel/transport/vless/encryption/server.h"
#include "kernel/transport/vless/encryption/test_support.h"

namespace zelk::vless::encryption::testsupport {

// A server key and the client's view of it.
struct KeyText {
  std::string server, client;
};
inline KeyText X25519Key() {
  auto priv = x25519::GeneratePrivate();
  auto pub = x25519::PublicKey(priv);
  return {EncodeKeyText(std::as_bytes(std::span(priv))), EncodeKeyText(std::as_bytes(std::span(pub)))};
}
inline KeyText MlkemKey() {
  std::array<uint8_t, 64> seed;
  for (auto& b : seed) b = uint8_t(randBetween(0, 256));
  auto kp = mlkem::GenerateKeyFromSeed(seed);
  return {EncodeKeyText(std::as_bytes(std::span(seed))), EncodeKeyText(std::as_bytes(std::span(kp.EncapsulationKey)))};
}

// "mlkem768x25519plus.<mode>.<third>.<keys>[.<padding>]" for both sides.
struct Settings {
  std::string client, server;
};
inline Settings MakeSettings(const std::string& mode, const std::string& rtt, const std::string& life,
                             const std::vector<KeyText>& keys, const std::string& padding = "100-35-35") {
  Settings s{"mlkem768x25519plus." + mode + "." + rtt, "mlkem768x25519plus." + mode + "." + life};
  for (const auto& k : keys) {
    s.client += "." + k.client;
    s.server += "." + k.server;
  }
  if (!padding.empty()) {
    s.client += "." + padding;
    s.server += "." + padding;
  }
  return s;
}

class RecordingConn final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    writes.push_back(AsString(p));
    return conn_->Write(p);
  }
  std::vector<std::string> writes;
};

// Results only: the connections themselves do not outlive the loop they ran on.
struct Exchange {
  Result<void> client = Fail(Error("not run"));
  Result<void> server = Fail(Error("not run"));
  bool client_aes = false, server_aes = false;
  std::string client_read_error;    // the client's first read after its request, when it fails
  std::string echoed;               // what came back to the client
  std::vector<std::string> writes;  // the client's raw writes
  size_t handshake_writes = 0;      // raw writes the client's handshake made
};

// Handshakes both sides; the client sends `payload` and the server echoes it back.
inline Exchange Connect(const ClientInstancePtr& client, const ServerInstancePtr& server, size_t payload = 20000) {
  Exchange ex;
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto wire = std::make_shared<RecordingConn>(a);
    auto serve = [&]() -> netio::Task<void> {
      auto conn = co_await server->Handshake(b);
      if (!conn) {
        ex.server = Fail(conn.error());
        (void)b->Close();
        co_return;
      }
      ex.server = {};
      ex.server_aes = (*conn)->UseAES;
      std::vector<std::byte> buf(payload);
      if (!co_await netio::ReadFull(**conn, buf)) co_return;
      (void)co_await (*conn)->Write(buf);
    };
    auto dial = [&]() -> netio::Task<void> {
      auto conn = co_await client->Handshake(wire);
      ex.handshake_writes = wire->writes.size();
      if (!conn) {
        ex.client = Fail(conn.error());
        (void)a->Close();
        co_return;
      }
      ex.client = {};
      ex.client_aes = (*conn)->UseAES;
      auto data = Pattern(payload);
      if (!co_await (*conn)->Write(data)) co_return;
      std::vector<std::byte> buf(payload);
      auto r = co_await netio::ReadFull(**conn, buf);
      if (!r) {
        ex.client_read_error = r.error().Message();
        co_return;
      }
      ex.echoed = AsString(buf);
    };
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (serve() && dial());
    (void)a->Close();
    (void)b->Close();
    ex.writes = wire->writes;
  });
  return ex;
}

// Sends raw bytes to a server handshake; gives its result and the bytes it answered.
struct RawOutcome {
  Result<void> server = Fail(Error("not run"));
  std::string answer;
};
inline RawOutcome SendRaw(const ServerInstancePtr& server, const std::string& bytes) {
  RawOutcome out;
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    (void)co_await a->Write(AsBytes(bytes));
    (void)a->CloseWrite();
    auto conn = co_await server->Handshake(b);
    if (conn) {
      out.server = {};
    } else {
      out.server = Fail(conn.error());
    }
    (void)b->Close();
    out.answer = co_await net::testconn::ReadAll(*a);
    (void)a->Close();
  });
  return out;
}

}  // namespace zelk::vless::encryption::testsupport
