// Closing a typed inbound ends what it accepts from then on, not what it already relays: a
// download through the inbound, behind no layer, TLSMirror (nginx as the mirrored site) or
// ShadowTLS (openssl s_server as the handshake server), with our outbound as the client, runs
// to its end after the listener closed in the middle of it; so does the relay of a TLS client
// that ShadowTLS sends on to its handshake server.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/listener/typed/outbound_fetch.h"
#include "kernel/transport/tlsmirror/test_peers.h"

namespace zelk::listener::typed {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Shared by the vmess listeners and the outbound that connects to them.
constexpr const char* kCloseUUID = "5b1e3c7a-2d4f-4a6b-9c8e-1f3a5c7e9b2d";
// 8 MiB, a whole number of the 64 KiB chunks that Send writes (128), so the source sends exactly
// this much.
constexpr size_t kCloseDownload = 8u << 20;
// 256 KiB are read before the close, which leaves 8,126,464 bytes to arrive after it.
constexpr size_t kCloseBefore = 256u << 10;

// Byte i of a download.
std::byte DownloadByte(size_t i) { return std::byte((i * 131 + (i >> 12)) & 0xFF); }

// Answers every connection with kCloseDownload bytes of DownloadByte.
class DownloadSource {
 public:
  // Port 0 lets the system pick a free port, which Port() reads back. The acceptor is shared with
  // the Serve coroutine, which may still be running when this object is gone.
  explicit DownloadSource(asio::any_io_executor ex)
      : acceptor_(std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(ex, Serve(acceptor_), asio::detached);
  }
  ~DownloadSource() {
    // The close is posted to the acceptor's executor, where the pending accept runs, and the
    // copied pointer keeps the acceptor alive until then. The accept then ends with an error and
    // Serve returns.
    asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
  }
  int Port() const { return acceptor_->local_endpoint().port(); }

 private:
  // Static, and given its own pointer, so that it does not touch the source object after its
  // destruction.
  static asio::awaitable<void> Serve(std::shared_ptr<tcp::acceptor> a) {
    for (;;) {
      auto [ec, sock] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets a coroutine of its own, so a slow reader does not hold up the next
      // accept.
      asio::co_spawn(a->get_executor(), Send(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> Send(tcp::socket s) {
    std::vector<std::byte> chunk(64u << 10);
    for (size_t at = 0; at < kCloseDownload; at += chunk.size()) {
      // The pattern depends on the absolute offset and not on the place within the chunk, so the
      // reader can check any range by itself.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = DownloadByte(at + i);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // The client may leave early; the tuple form reports that as a value, and the coroutine just
      // ends.
      if (ec) co_return;
    }
    boost::system::error_code ec;
    // Shutting down the sending side marks the end of the download after the last byte. The
    // overload with an error code does not throw if the peer has already gone.
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
};

// Reads up to `want` bytes of the download from `at` on and checks each against DownloadByte:
// the bytes read, or what failed.
netio::Task<Result<size_t>> ReadDownload(netio::ConnPtr c, size_t at, size_t want) {
  std::vector<std::byte> b(32u << 10);
  size_t got = 0;
  while (got < want) {
    (void)c->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
    // Asks for no more than is still wanted, so bytes past the range stay unread and a second call
    // can go on exactly where this one stopped.
    auto n = co_await c->Read(std::span(b).first(std::min(b.size(), want - got)));
    // A failure after some bytes gives the short count and not the error, so callers must compare
    // the result with what they asked for.
    if (!n) co_return got == 0 ? Fail(n.error()) : Result<size_t>(got);
    for (size_t i = 0; i < *n; ++i) {
      // The term i * 131 repeats after 256 bytes, but i >> 12 adds one for each 4 KiB: byte 0 is
      // 0, byte 256 is 0 again and byte 4096 is 1. A lost or repeated 4 KiB block therefore shows
      // up as a difference.
      if (b[i] != DownloadByte(at + got + i)) co_return Failf("byte {} differs", at + got + i);
    }
    got += *n;
  }
  co_return got;
}

// Writes the line over c and reads until its reversal (what s_server -rev answers) came back:
// true then.
netio::Task<bool> Reversed(netio::ConnPtr c, std::string line) {
  // Kept as a local so that the bytes stay valid in the coroutine frame while the write is
  // awaited.
  const std::string out = line + "\n";
  if (!co_await c->Write(std::as_bytes(std::span(out)))) co_return false;
  // The newline is not part of the expected text: for "abc" the search is for "cba".
  const std::string want(line.rbegin(), line.rend());
  std::string got;
  std::array<std::byte, 512> b;
  // The answer may arrive in pieces, so the text is gathered and searched again after each read.
  // An error, including a passed deadline, ends the wait with false.
  while (got.find(want) == std::string::npos) {
    (void)c->SetReadDeadline(Clock::now() + std::chrono::seconds(10));
    auto n = co_await c->Read(b);
    if (!n) co_return false;
    got.append(reinterpret_cast<const char*>(b.data()), *n);
  }
  co_return true;
}

// Starts the two sites that the layers need, nginx for TLSMirror and s_server for ShadowTLS, and a
// download source on the rig's executor.
class LayerCloseTest : public TypedInboundTest {
 protected:
  void SetUp() override {
    TypedInboundTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    if (!zelk::testing::HaveProgram(zelk::tlsmirror::testing::kNginx)) GTEST_SKIP() << "nginx is not installed";
    if (!zelk::testing::HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
    // Built here and not as a plain member, so that nginx starts only after the checks above have
    // found the programs.
    site_.emplace();
    if (!site_->Ready()) GTEST_SKIP() << "nginx did not start";
    auto [cert, key] = pki_.Files(pki_.Leaf("P-256"), "site");
    // The -rev mode sends each line back reversed, which is what Reversed waits for. It accepts
    // TLS 1.3 alone, matching the fallback test's hello, which leaves TLS 1.2 out.
    handshake_ = std::make_unique<zelk::testing::OpensslServer>(
        std::vector<std::string>{"-rev", "-cert", cert, "-key", key, "-tls1_3"});
    ASSERT_NE(handshake_->Port(), 0);
  }

  tls::testing::TestPki pki_;
  std::optional<zelk::tlsmirror::testing::NginxSite> site_;
  std::unique_ptr<zelk::testing::OpensslServer> handshake_;
  DownloadSource source_{rig_.Executor()};
};

TEST_F(LayerCloseTest, ADownloadOutlivesTheListenersClose) {
  // The layer and client texts begin with a comma and are appended to a complete entry, so the
  // empty strings of the first case add nothing. The last client text is a plain literal and is
  // not formatted, hence its single braces.
  struct Case {
    std::string name, layer, client;
  } cases[] = {
      {"no layer", "", ""},
      {"tlsmirror",
       fmt::format(", tlsmirror-config: {{primary-key: '{}', dest: '127.0.0.1:{}'}}", zelk::tlsmirror::testing::kKey,
                   site_->H1Port()),
       fmt::format(", tls: true, servername: example.test, tlsmirror-opts: {{primary-key: '{}'}}",
                   zelk::tlsmirror::testing::kKey)},
      {"shadow-tls",
       fmt::format(", shadow-tls: {{enable: true, version: 3, users: [{{name: a, password: st-pass}}], "
                   "handshake: {{dest: '127.0.0.1:{}'}}}}",
                   handshake_->Port()),
       ", tls: true, servername: example.test, skip-cert-verify: true, "
       "shadow-tls-opts: {password: st-pass, version: 3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(fmt::format(
        "listeners: [{{name: l, type: vmess, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}}}]{}}}]",
        port, kCloseUUID, c.layer));
    ASSERT_FALSE(AddressOf("l").empty());
    auto proxy = OutboundOf<outbound::VmessOption>(
        fmt::format(
            "{{name: o, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, cipher: aes-128-gcm{}}}", port,
            kCloseUUID, c.client),
        &outbound::NewVmess);
    ASSERT_TRUE(proxy);
    // The connection's socket belongs to the strand it was made on: both halves run there.
    auto strand = asio::make_strand(rig_.Executor());
    // The lambda captures nothing and takes its values as parameters, because those are copied
    // into the coroutine frame while captures would go away with the temporary lambda. The test
    // thread blocks in get() until the coroutine is done.
    auto conn = asio::co_spawn(
                    strand,
                    [](decltype(proxy) proxy, int to) -> netio::Task<Result<netio::ConnPtr>> {
                      auto m = std::make_shared<api::Metadata>();
                      m->NetWork = api::NetWork::TCP;
                      m->DstIP = netio::ParseIP("127.0.0.1");
                      m->DstPort = static_cast<uint16_t>(to);
                      auto conn = co_await proxy->DialContext(Context::Background(), m);
                      if (!conn) co_return Fail(conn.error());
                      // Reading a first part proves that the relay is running before the listener
                      // closes; a mere dial might not have reached the source yet.
                      auto first = co_await ReadDownload(*conn, 0, kCloseBefore);
                      if (!first) co_return Fail(first.error());
                      if (*first != kCloseBefore)
                        co_return Failf("the download stopped at {} before the close", *first);
                      co_return *conn;
                    }(proxy, source_.Port()),
                    asio::use_future)
                    .get();
    ASSERT_TRUE(conn) << conn.error().Message();

    // An empty set removes the listener, and the assertion below confirms that it is gone. The
    // connection in conn stays open on the client side.
    listener::PatchInboundListeners({}, rig_.Tunnel(), true);
    ASSERT_TRUE(AddressOf("l").empty());

    // Continues at offset 262,144 on the same connection and strand. The count must come to the
    // full remainder, since ReadDownload reports an early end as a smaller number.
    auto rest =
        asio::co_spawn(strand, ReadDownload(*conn, kCloseBefore, kCloseDownload - kCloseBefore), asio::use_future)
            .get();
    EXPECT_EQ(rest ? *rest : 0, kCloseDownload - kCloseBefore) << (rest ? "" : rest.error().Message());
    // The close also runs on the connection's strand, and waiting for it finishes this case before
    // the next one applies its listener.
    asio::co_spawn(
        strand,
        [](netio::ConnPtr c) -> netio::Task<void> {
          (void)c->Close();
          co_return;
        }(*conn),
        asio::use_future)
        .get();
  }
}

// The same question for a client without the ShadowTLS password: its relay to the handshake server
// has to go on after the close.
TEST_F(LayerCloseTest, AShadowTLSFallbackRelayOutlivesTheListenersClose) {
  const int port = zelk::testing::FreeLoopbackPort();
  Apply(fmt::format(
      "listeners: [{{name: l, type: vmess, listen: 127.0.0.1, port: {}, users: [{{username: u, uuid: {}}}], "
      "shadow-tls: {{enable: true, version: 3, users: [{{name: a, password: st-pass}}], "
      "handshake: {{dest: '127.0.0.1:{}'}}}}}}]",
      port, kCloseUUID, handshake_->Port()));
  ASSERT_FALSE(AddressOf("l").empty());
  // A plain TLS client: it cannot prove itself, so the layer relays it to s_server.
  auto strand = asio::make_strand(rig_.Executor());
  auto conn =
      asio::co_spawn(
          strand,
          [](int port) -> netio::Task<Result<netio::ConnPtr>> {
            auto raw = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", fmt::format("127.0.0.1:{}", port)));
            if (!raw) co_return Fail(raw.error());
            auto config = std::make_shared<ca::TLSConfig>();
            config->ServerName = "example.test";
            // Offers no TLS 1.2, because the handshake server speaks TLS 1.3 alone.
            auto plan = tls::StandardClientHello(*config, {.tls12 = false});
            if (!plan) co_return Fail(plan.error());
            tls::ClientHooks hooks;
            // Accepts whatever chain s_server shows: its certificate comes from the test PKI, and
            // this test is about the relay and not about trust.
            hooks.verify_certificate = [](ca::PeerChain, const tls::ConnectionState&) -> Result<void> { return {}; };
            auto c = co_await tls::Client(*raw, config, std::move(*plan), std::move(hooks));
            if (!c) co_return Fail(c.error());
            netio::ConnPtr tls = *c;
            // A full round trip shows that the relay to s_server is up before the listener is
            // removed.
            if (!co_await Reversed(tls, "before the close")) co_return Fail(Error("no answer before the close"));
            co_return tls;
          }(port),
          asio::use_future)
          .get();
  ASSERT_TRUE(conn) << conn.error().Message();

  listener::PatchInboundListeners({}, rig_.Tunnel(), true);
  ASSERT_TRUE(AddressOf("l").empty());

  // A second round trip on the same connection. Its line differs from the first, so leftover bytes
  // of the earlier answer could not pass for this one.
  EXPECT_TRUE(asio::co_spawn(strand, Reversed(*conn, "after the close"), asio::use_future).get());
  asio::co_spawn(
      strand,
      [](netio::ConnPtr c) -> netio::Task<void> {
        (void)c->Close();
        co_return;
      }(*conn),
      asio::use_future)
      .get();
}

}  // namespace
}  // namespace zelk::listener::typed
