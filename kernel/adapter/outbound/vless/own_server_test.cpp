// The VLESS outbound against the VLESS server side of this kernel, for what v2ray's inbound
// does not offer: the Vision flow over TLS, REALITY, and the VLESS encryption (with Vision on
// top); then the failures of a dead server, one that closes during the handshake and one that
// answers with bytes that are no VLESS response.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/x25519/x25519.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/realityserver/server.h"
#include "kernel/transport/vless/encryption/keys.h"
#include "kernel/transport/vless/encryption/server.h"
#include "kernel/transport/vless/server.h"

namespace zelk::outbound::vless {
namespace {

using namespace testsupport;

// The layer a test server puts beneath VLESS; nullptr: the connection is refused.
using SecureStep = std::function<netio::Task<Result<netio::ConnPtr>>(netio::ConnPtr raw)>;

// Plays the server for one connection: the secure step, then the VLESS request, then a dial to the
// requested destination, then a relay until it ends. A failure at any step before the relay just
// returns, so a test notices it only through the client's dial, write or read.
netio::Task<void> ServeOneVless(netio::ConnPtr raw, SecureStep secure) {
  auto conn = co_await secure(raw);
  if (!conn) co_return;
  // Only kUserID is admitted, so a passing case also shows that the entry's user id arrived intact
  // through the layers beneath.
  auto req = co_await zelk::vless::ReadRequest(
      *conn, [](const utils::UUID& id) { return id == *utils::UUID::FromString(kUserID); });
  if (!req) co_return;
  auto up = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", socks5::String(zelk::vless::ToSocksAddr(req->Dst))));
  // The server side is built from the parsed request, so the request has to be read off the stream
  // first; what follows it is the payload that the relay carries.
  auto down = zelk::vless::NewServerConn(*conn, *req);
  if (!up || !down) co_return;
  co_await net::Relay(*down, *up);
}

// Accepts until the listener is closed, which makes Accept fail and ends the loop. Each connection
// gets its own task on its own executor, so a handshake that waits for its client does not hold up
// the next accept.
netio::Task<void> ServeVlessAll(std::shared_ptr<netio::TcpListener> ln, SecureStep secure) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    boost::asio::co_spawn(a->executor, ServeOneVless(a->conn, secure), boost::asio::detached);
  }
}

// The entry has no port because the listener binds port 0 and learns its number only then.
// RunEchoCases appends it, so "encryption: x" becomes "encryption: x, port: 40001"; the entry must
// therefore be non-empty and must not end in a comma.
struct OwnServerCase {
  std::string name;
  std::string entry;  // without the port
  SecureStep secure;
};

// One echo server stands behind all cases, while each case gets a fresh front listener with its
// own secure step and one adapter for both rounds. Bytes travel from the adapter through the front
// to the echo server and back the same way.
void RunEchoCases(std::vector<OwnServerCase> cases) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto echo = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(echo);
    boost::asio::co_spawn(ex, EchoAll(*echo), boost::asio::detached);
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto front = netio::ListenTCP(ex, LoopbackAt(0));
      CO_ASSERT_TRUE(front);
      boost::asio::co_spawn(ex, ServeVlessAll(*front, c.secure), boost::asio::detached);
      auto adapter = BuildVlessEntry(c.entry + ", port: " + std::to_string((*front)->LocalAddr().port));
      CO_ASSERT_TRUE(adapter);
      // Twice: the encryption's second connection rides on its ticket.
      for (int round = 0; round < 2; ++round) {
        auto conn = co_await (*adapter)->DialContext(Context(), Destination((*echo)->LocalAddr()));
        CO_ASSERT_TRUE(conn);
        // A TLS record holds at most 16384 bytes of plaintext, so 70000 bytes cannot pass in a
        // single one and the layers must split and rejoin the data in order.
        EXPECT_TRUE(co_await EchoesIntact(**conn, 70000));
        (void)(*conn)->Close();
      }
      (void)(*front)->Close();
    }
    (void)(*echo)->Close();
  });
}

// The returned step holds the config by shared pointer, so it stays valid for connections served
// after the caller's own copy is gone. A failed handshake comes back as an error, on which
// ServeOneVless drops the connection.
SecureStep TlsStep(std::shared_ptr<tls::ServerConfig> cfg) {
  return [cfg](netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
    auto c = co_await tls::Server(raw, cfg);
    if (!c) co_return Fail(c.error());
    co_return netio::ConnPtr(*c);
  };
}

// Prepares three server layers, TLS, REALITY and the VLESS encryption, and runs four cases over
// them; the encryption layer serves two, without and with Vision. Keys are generated on each run,
// so the entries have to be put together here.
TEST(VlessOwnServer, VisionRealityAndEncryption) {
  tls::testing::TestPki pki;
  auto tls_cfg = std::make_shared<tls::ServerConfig>();
  tls_cfg->certificate = pki.Certificate(pki.Leaf("P-256"));

  auto reality_key = x25519::GeneratePrivate();
  auto reality_pub = x25519::PublicKey(reality_key);
  auto reality = std::make_shared<realityserver::Config>();
  reality->PrivateKey = reality_key;
  // The client's short-id "a1b2" is hex for the two bytes 0xa1 0xb2; the server lists the same id
  // filled up with zeros to eight bytes.
  reality->ShortIDs = {{0xa1, 0xb2, 0, 0, 0, 0, 0, 0}};
  reality->Target = LoopbackAt(9);  // never dialled: every client here authenticates
  // The public half goes into the client entry as URL-alphabet base64 without padding: 32 key
  // bytes make 43 characters.
  std::string pub =
      convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(reality_pub.data()), reality_pub.size()),
                            convert::Alphabet::kURL, false);
  SecureStep reality_step = [reality](netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
    auto c = co_await realityserver::Serve(raw, reality);
    if (!c) co_return Fail(c.error());
    co_return netio::ConnPtr(*c);
  };

  auto enc_priv = x25519::GeneratePrivate();
  auto enc_pub = x25519::PublicKey(enc_priv);
  auto key_text = [](const x25519::Key& k) {
    return zelk::vless::encryption::EncodeKeyText(std::as_bytes(std::span(k)));
  };
  // The server value ends in the private key and the client value in the matching public key. The
  // first two parts must agree; the third differs by side, 600s here and 0rtt for the client.
  auto enc_server = zelk::vless::encryption::NewServer("mlkem768x25519plus.native.600s." + key_text(enc_priv));
  ASSERT_TRUE(enc_server && *enc_server) << (enc_server ? "" : enc_server.error().Message());
  // The step captures this one instance, so both rounds of a case meet the same server state. A
  // new instance for each connection would not know the ticket that the second round presents.
  auto enc_instance = *enc_server;
  SecureStep enc_step = [enc_instance](netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
    auto c = co_await enc_instance->Handshake(raw);
    if (!c) co_return Fail(c.error());
    co_return netio::ConnPtr(*c);
  };
  std::string encryption = "mlkem768x25519plus.native.0rtt." + key_text(enc_pub);

  RunEchoCases({
      {"vision over tls", "tls: true, skip-cert-verify: true, servername: example.test, flow: xtls-rprx-vision",
       TlsStep(tls_cfg)},
      {"reality with vision",
       "tls: true, servername: example.test, client-fingerprint: chrome, flow: xtls-rprx-vision, reality-opts: "
       "{public-key: " +
           pub + ", short-id: a1b2}",
       reality_step},
      {"encryption", "encryption: " + encryption, enc_step},
      {"encryption with vision", "encryption: " + encryption + ", flow: xtls-rprx-vision", enc_step},
  });
  // Closed only after RunEchoCases has returned, since the steps use the instance while the cases
  // run.
  enc_instance->Close();
}

// One adapter dialled from tasks on four threads at once: the encryption instance's ticket is
// shared by all of them.
TEST(VlessOwnServer, ConcurrentDialsShareOneAdapter) {
  auto enc_priv = x25519::GeneratePrivate();
  auto enc_pub = x25519::PublicKey(enc_priv);
  auto server = zelk::vless::encryption::NewServer(
      "mlkem768x25519plus.native.600s." + zelk::vless::encryption::EncodeKeyText(std::as_bytes(std::span(enc_priv))));
  ASSERT_TRUE(server && *server);
  auto instance = *server;
  SecureStep step = [instance](netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> {
    auto c = co_await instance->Handshake(raw);
    if (!c) co_return Fail(c.error());
    co_return netio::ConnPtr(*c);
  };
  // Nothing runs until the threads below call run(), so the listeners, accept loops and dials are
  // all set up from this thread without racing them.
  boost::asio::io_context io;
  // Four threads serve one io_context, so each listener gets a strand that keeps its own handlers
  // from running at the same time.
  auto echo_strand = boost::asio::make_strand(io), front_strand = boost::asio::make_strand(io);
  auto echo = netio::ListenTCP(echo_strand, LoopbackAt(0));
  auto front = netio::ListenTCP(front_strand, LoopbackAt(0));
  ASSERT_TRUE(echo && front);
  boost::asio::co_spawn(echo_strand, EchoAll(*echo), boost::asio::detached);
  boost::asio::co_spawn(front_strand, ServeVlessAll(*front, step), boost::asio::detached);
  auto adapter = BuildVlessEntry("port: " + std::to_string((*front)->LocalAddr().port) +
                                 ", encryption: mlkem768x25519plus.native.0rtt." +
                                 zelk::vless::encryption::EncodeKeyText(std::as_bytes(std::span(enc_pub))));
  ASSERT_TRUE(adapter);
  constexpr int kDials = 24;
  std::atomic<int> ok{0}, finished{0};
  auto to = (*echo)->LocalAddr();
  for (int i = 0; i < kDials; ++i) {
    // Each dial has its own strand: the steps of one task stay in order while different dials run
    // in parallel on the shared adapter. The locals captured by reference outlive the tasks
    // because the threads are joined before the test ends; i is copied because the loop changes
    // it.
    boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [&, i]() -> netio::Task<void> {
          auto conn = co_await (*adapter)->DialContext(Context(), Destination(to));
          if (conn) {
            // The text differs for each dial, so an answer delivered to the wrong connection fails
            // the comparison: "dial 7" is not "dial 8".
            std::string msg = "dial " + std::to_string(i);
            std::string back(msg.size(), '\0');
            if (co_await (*conn)->Write(std::as_bytes(std::span(msg))) &&
                co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))) && back == msg) {
              ++ok;
            }
            (void)(*conn)->Close();
          }
          // Failed dials count too; otherwise one failure would leave the listeners open, run()
          // would never return and the joins would hang. The atomic increment gives the value 24
          // to exactly one task, so the listeners are closed once.
          if (++finished == kDials) {
            // Posted to the listener's strand, because its accept loop lives there and this task
            // may be on another thread.
            boost::asio::post(echo_strand, [&] { (void)(*echo)->Close(); });
            boost::asio::post(front_strand, [&] { (void)(*front)->Close(); });
          }
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  instance->Close();
  EXPECT_EQ(ok.load(), kDials);
}

// The entry has neither TLS nor encryption, so Vision has no secure layer to work on. The dial
// itself must fail, not a later write, and the error must name the server.
TEST(VlessOwnServer, VisionWithoutSecurityBeneathFails) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto front = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(front);
    auto plain = [](netio::ConnPtr raw) -> netio::Task<Result<netio::ConnPtr>> { co_return raw; };
    boost::asio::co_spawn(ex, ServeVlessAll(*front, plain), boost::asio::detached);
    auto adapter = BuildVlessEntry("flow: xtls-rprx-vision, port: " + std::to_string((*front)->LocalAddr().port));
    CO_ASSERT_TRUE(adapter);
    auto conn = co_await (*adapter)->DialContext(Context(), Destination(LoopbackAt(9)));
    CO_ASSERT_FALSE(conn);
    auto want = "127.0.0.1:" + std::to_string((*front)->LocalAddr().port) + " connect error: ";
    EXPECT_EQ(conn.error().Message().substr(0, want.size()), want);
    (void)(*front)->Close();
  });
}

// What a broken server does with an accepted connection.
netio::Task<void> MisbehaveOnce(netio::ConnPtr conn, bool reply_garbage) {
  // Waits for the client's bytes before answering. Closing a TCP socket with unread input can
  // reset the connection, and the reply could then be lost.
  if (reply_garbage) {
    std::array<std::byte, 512> buf;
    (void)co_await conn->Read(buf);
    // The first byte, 'H' (0x48), stands where the client expects the response version.
    std::string_view junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)co_await conn->Write(std::as_bytes(std::span(junk)));
  }
  (void)conn->Close();
}

netio::Task<void> Misbehave(std::shared_ptr<netio::TcpListener> ln, bool reply_garbage) {
  for (;;) {
    auto a = co_await ln->Accept();
    if (!a) co_return;
    boost::asio::co_spawn(a->executor, MisbehaveOnce(a->conn, reply_garbage), boost::asio::detached);
  }
}

// Breaks the connection at three successive points: the TCP dial, the TLS handshake and the first
// read. The first two must surface from DialContext, the last only from Read.
TEST(VlessOwnServer, BrokenServers) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // No echo server runs in this test; the address only fills the request, as none of the servers
    // here dials it.
    auto echo = LoopbackAt(9);

    // Nobody listens: the dial fails and names the server.
    int dead = zelk::testing::FreeLoopbackPort();
    auto a = BuildVlessEntry("port: " + std::to_string(dead));
    CO_ASSERT_TRUE(a);
    auto c = co_await (*a)->DialContext(Context(), Destination(echo));
    CO_ASSERT_FALSE(c);
    auto want = "127.0.0.1:" + std::to_string(dead) + " connect error: ";
    EXPECT_EQ(c.error().Message().substr(0, want.size()), want);

    // Closed during the TLS handshake: the dial fails.
    auto closing = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(closing);
    boost::asio::co_spawn(ex, Misbehave(*closing, false), boost::asio::detached);
    auto b =
        BuildVlessEntry("tls: true, skip-cert-verify: true, port: " + std::to_string((*closing)->LocalAddr().port));
    CO_ASSERT_TRUE(b);
    auto cb = co_await (*b)->DialContext(Context(), Destination(echo));
    CO_ASSERT_FALSE(cb);
    EXPECT_NE(cb.error().Message().find(" connect error: "), std::string::npos);

    // Bytes that are no VLESS response: the first read fails.
    auto garbage = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(garbage);
    boost::asio::co_spawn(ex, Misbehave(*garbage, true), boost::asio::detached);
    auto g = BuildVlessEntry("port: " + std::to_string((*garbage)->LocalAddr().port));
    CO_ASSERT_TRUE(g);
    auto cg = co_await (*g)->DialContext(Context(), Destination(echo));
    // This dial succeeds although the server never speaks VLESS: opening the connection does not
    // wait for a response, so the bad bytes can show only on the read.
    CO_ASSERT_TRUE(cg);
    std::string_view hello = "hello";
    // The write has to come before the read, since the server sends its junk only after it has
    // received something.
    CO_ASSERT_TRUE(co_await (*cg)->Write(std::as_bytes(std::span(hello))));
    std::array<std::byte, 64> buf;
    auto r = co_await (*cg)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected response version");
    (void)(*cg)->Close();
    (void)(*closing)->Close();
    (void)(*garbage)->Close();
  });
}

}  // namespace
}  // namespace zelk::outbound::vless
