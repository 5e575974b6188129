// Test support: records of a made-up TLS session (hellos with chosen randoms and suites,
// opaque encrypted records) and a client and a server mirror joined over loopback TCP, each
// with a scripted endpoint in place of a real TLS stack, so the record handling can be driven
// and watched byte by byte.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/http/h2_server.h"
#include "kernel/transport/tlsmirror/client.h"
#include "kernel/transport/tlsmirror/server.h"

namespace zelk::tlsmirror::testing {

// Standard base64 of the 32 bytes 0, 1, ..., 31.
inline constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr const char* kOtherKey = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=";
inline constexpr uint16_t kTls12Suite = 0xc02f;
inline constexpr uint16_t kTls13Suite = 0x1301;

inline Bytes Record(uint8_t type, const Bytes& fragment, uint8_t minor = 3) {
  Bytes r = {type, 3, minor, uint8_t(fragment.size() >> 8), uint8_t(fragment.size())};
  r.insert(r.end(), fragment.begin(), fragment.end());
  return r;
}

inline Random RandomOf(uint8_t seed) {
  Random r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(seed + i);
  return r;
}

// A ClientHello handshake message with the random and some opaque body.
inline Bytes ClientHello(const Random& random) {
  Bytes m = {1, 0, 0, 60, 3, 3};
  m.insert(m.end(), random.begin(), random.end());
  m.resize(64, 0x42);
  return Record(22, m, 1);
}

inline Bytes ServerHello(const Random& random, uint16_t suite, uint8_t sessionIdLen = 32) {
  Bytes m = {2, 0, 0, 0, 3, 3};
  m.insert(m.end(), random.begin(), random.end());
  m.push_back(sessionIdLen);
  m.insert(m.end(), sessionIdLen, 0x55);
  m.push_back(uint8_t(suite >> 8));
  m.push_back(uint8_t(suite));
  m.push_back(0);
  m.resize(m.size() + 6, 0);
  return Record(22, m);
}

// An encrypted-looking record of n bytes (never a valid hidden record).
inline Bytes Opaque(uint8_t type, size_t n, uint8_t fill = 0xA5) {
  Bytes f(n);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(fill + i * 7);
  return Record(type, f);
}

inline std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }
inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// n bytes that do not repeat with any short period.
inline Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31 + i / 251);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Remembers the size of every write, which for a mirror's writer is one record each.
class RecordingConn final : public net::WrappedConn {
 public:
  explicit RecordingConn(netio::ConnPtr c) : WrappedConn(std::move(c)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(reinterpret_cast<const uint8_t*>(p.data()),
                           reinterpret_cast<const uint8_t*>(p.data()) + p.size());
    }
    return conn_->Write(p);
  }
  std::vector<Bytes> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> writes_;
};

// Lets the other tasks of the strand run once.
inline netio::Task<void> Yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Waits d without holding up the strand.
inline netio::Task<void> Sleep(Duration d) {
  auto elapsed = notify::Signal::Make();
  auto timer = AfterFunc(d, [elapsed] { elapsed->Close(); });
  (void)co_await elapsed->Wait();
}

// True when s is closed within d.
inline netio::Task<bool> ClosedWithin(std::shared_ptr<notify::Signal> s, Duration d) {
  auto elapsed = notify::Signal::Make();
  auto timer = AfterFunc(d, [elapsed] { elapsed->Close(); });
  co_return co_await notify::WaitAny({s, elapsed}) == 0;
}

// Reads exactly n bytes.
inline netio::Task<Result<Bytes>> ReadN(netio::ConnPtr c, size_t n) {
  Bytes b(n);
  if (auto r = co_await netio::ReadFull(*c, std::as_writable_bytes(std::span(b))); !r) co_return Fail(r.error());
  co_return b;
}

// Writes data into `from` and reads as many bytes at `to`; an error unless they came unchanged.
inline netio::Task<Result<void>> PassesUnchanged(netio::ConnPtr from, netio::ConnPtr to, Bytes data) {
  if (auto w = co_await from->Write(AsBytes(data)); !w) co_return Fail(w.error());
  auto got = co_await ReadN(to, data.size());
  if (!got) co_return Fail(got.error());
  if (*got != data) co_return Fail(Error("the bytes changed on the way"));
  co_return Result<void>{};
}

// fakeClient ⇄ client mirror ⇄ (wire, recorded) ⇄ server mirror ⇄ fakeServer.
struct MirrorPair {
  netio::ConnPtr fakeClient, fakeServer;
  std::shared_ptr<RecordingConn> wire;  // the client mirror's side of the wire
  std::shared_ptr<Conn> client;         // the client's hidden connection
  std::shared_ptr<Conn> server;         // set once the server saw a hidden record
  ServedConn served;
  std::shared_ptr<notify::Signal> serverReady = notify::Signal::Make();

  static netio::Task<Result<std::shared_ptr<MirrorPair>>> Make(Config clientConfig, Config serverConfig) {
    auto p = std::make_shared<MirrorPair>();
    auto [fc, clientSide] = co_await zelk::testing::TcpPair();
    auto [wireClient, wireServer] = co_await zelk::testing::TcpPair();
    auto [mirrored, fs] = co_await zelk::testing::TcpPair();
    p->fakeClient = fc;
    p->fakeServer = fs;
    p->wire = std::make_shared<RecordingConn>(wireClient);
    auto key = DecodePrimaryKey(clientConfig.PrimaryKey);
    if (!key) co_return Fail(key.error());
    auto client = newClientMirror(clientSide, p->wire, *key, clientConfig, co_await boost::asio::this_coro::executor);
    if (!client) co_return Fail(client.error());
    p->client = *client;
    std::weak_ptr<MirrorPair> weak = p;
    auto served = co_await serveConn(
        Context::Background(), wireServer, mirrored,
        [weak](std::shared_ptr<Conn> c) {
          if (auto self = weak.lock()) {
            self->server = std::move(c);
            self->serverReady->Close();
          }
        },
        std::move(serverConfig));
    if (!served) co_return Fail(served.error());
    p->served = *served;
    co_return p;
  }

  // The hellos and one encrypted record each way, read at the far endpoints: afterwards both
  // directions are ready.
  netio::Task<Result<void>> Handshake(uint16_t suite, bool tls12 = false) {
    const Bytes ch = ClientHello(RandomOf(1)), sh = ServerHello(RandomOf(101), suite);
    if (auto w = co_await fakeClient->Write(AsBytes(ch)); !w) co_return Fail(w.error());
    if (auto r = co_await ReadN(fakeServer, ch.size()); !r || *r != ch) co_return Fail(Error("client hello changed"));
    Bytes s2c = sh, c2s;
    if (tls12) {
      for (const Bytes& r : {Record(20, {1}), Record(22, Bytes(40, 0))}) s2c.insert(s2c.end(), r.begin(), r.end());
      for (const Bytes& r : {Record(20, {1}), Record(22, Bytes(40, 0))}) c2s.insert(c2s.end(), r.begin(), r.end());
    } else {
      const Bytes a = Opaque(23, 300), b = Opaque(23, 80, 0x11);
      s2c.insert(s2c.end(), a.begin(), a.end());
      c2s = b;
    }
    if (auto w = co_await fakeServer->Write(AsBytes(s2c)); !w) co_return Fail(w.error());
    if (auto r = co_await ReadN(fakeClient, s2c.size()); !r || *r != s2c)
      co_return Fail(Error("server flight changed"));
    if (auto w = co_await fakeClient->Write(AsBytes(c2s)); !w) co_return Fail(w.error());
    if (auto r = co_await ReadN(fakeServer, c2s.size()); !r || *r != c2s)
      co_return Fail(Error("client flight changed"));
    co_return Result<void>{};
  }

  void Close() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
    if (served.mirror) served.mirror->Close();
    (void)fakeClient->Close();
    (void)fakeServer->Close();
  }
};

// Reaches the control host by serving it on the spot: with the enrollment server of the key,
// or with one that answers everything 404. Remembers every dial.
class LocalEnrollmentDialer final : public EnrollmentDialer {
 public:
  explicit LocalEnrollmentDialer(std::string key = kKey) : key_(std::move(key)) {}
  bool notFound = false;
  std::vector<std::tuple<DialMarks, std::string, std::string>> dials;

  netio::Task<Result<netio::ConnPtr>> DialContext(Context, DialMarks marks, std::string network,
                                                  std::string address) override {
    dials.emplace_back(marks, network, address);
    auto [client, server] = co_await zelk::testing::TcpPair();
    auto serve = [](netio::ConnPtr s, bool notFound, std::string key) -> netio::Task<void> {
      if (notFound) {
        (void)co_await transport::http::ServeHTTP2(s, transport::http::NotFoundHandler());
      } else {
        (void)co_await ServeEnrollmentControlConnection(Context::Background(), s, key);
      }
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, serve(server, notFound, key_),
                          boost::asio::detached);
    co_return client;
  }

 private:
  std::string key_;
};

inline Config ConfigWith(std::string key = kKey) {
  Config c;
  c.PrimaryKey = std::move(key);
  return c;
}

}  // namespace zelk::tlsmirror::testing
