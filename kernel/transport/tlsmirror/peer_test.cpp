// TLSMirror against real TLS servers: the carrier is a genuine TLS session between our client
// and nginx or openssl s_server, relayed by our server entry; hidden connections ride along,
// browsers and strangers only ever meet the real server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/openssl_server.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/tlsmirror/labels.h"
#include "kernel/transport/tlsmirror/test_peers.h"
#include "kernel/transport/tlsmirror/traffic.h"

namespace zelk::tlsmirror {
namespace {

using testing::AsBytes;
using testing::ClientFor;
using testing::NginxSite;
using testing::Pattern;
using testing::ServerEntry;
using testing::Text;
using zelk::testing::RunTask;

// Sends back exactly the bytes each Read returned and stops at the first failed Read or Write, so
// the client closing its side is the normal way out. The buffer lives in the coroutine frame and
// stays valid while a Write is suspended.
netio::Task<void> EchoHidden(netio::ConnPtr c) {
  std::vector<std::byte> buf(32768);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n || !co_await c->Write(std::span(buf).first(*n))) break;
  }
  (void)c->Close();
}

// The TCP connection goes to the entry, not to the real server, and Dial then runs the carrier
// handshake over it. TCP errors and Dial errors come back in the same Result, so tests that expect
// a refusal compare the message.
netio::Task<Result<std::shared_ptr<Conn>>> DialEntry(const ServerEntry& entry, ClientConfig config) {
  auto raw = co_await netio::DialTCP(entry.Addr());
  if (!raw) co_return Fail(raw.error());
  co_return co_await Dial(Context::Background(), *raw, std::move(config));
}

// Writes data and reads the echo back at the same time; an error unless it came back whole.
netio::Task<Result<void>> EchoesWhole(std::shared_ptr<Conn> c, Bytes data) {
  // The writer is detached and may outlive EchoesWhole, so it takes the connection and the data by
  // value. A capture would sit in the closure object, which is gone once EchoesWhole returns.
  auto writer = [](std::shared_ptr<Conn> c, Bytes data) -> netio::Task<void> {
    // The last piece may be short: 1048576 bytes go out as 20 writes of 50000 and one of 48576.
    for (size_t at = 0; at < data.size(); at += 50000) {
      const size_t n = std::min<size_t>(50000, data.size() - at);
      // A failed write just ends the writer; the verdict comes from the reading side in
      // EchoesWhole.
      if (!co_await c->Write(AsBytes(data).subspan(at, n))) co_return;
    }
  };
  // Writing and reading must overlap: if all the data were written first, EchoHidden could block
  // on its own Write with nobody reading the echo, stop reading, and stall both ends.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, writer(c, data), boost::asio::detached);
  auto back = co_await testing::ReadN(c, data.size());
  if (!back) co_return Fail(back.error());
  if (*back != data) co_return Fail(Error("the echo came back changed"));
  co_return Result<void>{};
}

// Waits (5 s at most) until the entry has finished n connections.
netio::Task<bool> Finished(const ServerEntry& entry, size_t n) {
  // n is a total since the entry started, not an increase, so a test with several connections
  // passes 2, then 3. The count is read again after the loop, so a finish during the last sleep
  // still counts.
  for (int i = 0; i < 500 && entry.Finished() < n; ++i) co_await testing::Sleep(std::chrono::milliseconds(10));
  co_return entry.Finished() >= n;
}

// Closes the client's connection and waits until the entry is done with it: true when the
// entry had been handed a hidden connection for it.
netio::Task<bool> ClosedAsHidden(std::shared_ptr<Conn> c, const ServerEntry& entry) {
  (void)c->Close();
  // Looks at the first outcome, so it suits tests whose entry has served a single connection. A
  // timeout also gives false.
  if (!co_await Finished(entry, 1)) co_return false;
  co_return entry.Outcomes()[0].hidden;
}

// A hidden record that leaked through to the real server would fail authentication there and leave
// one of these phrases in its log. The wrong-key test uses the opposite result as proof that a
// record was passed on.
bool NoBadRecords(const std::string& errorLog) {
  return errorLog.find("bad record mac") == std::string::npos &&
         errorLog.find("decryption failed") == std::string::npos;
}

// Gives each test its own nginx. A skip in SetUp keeps the test body from running, so the bodies
// use site_ without checking it.
class TlsMirrorPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zelk::testing::HaveProgram(testing::kNginx)) GTEST_SKIP() << "nginx is not installed";
    // Built here and not with the fixture, so nothing is started on a machine without nginx.
    site_.emplace();
    if (!site_->Ready()) GTEST_SKIP() << "nginx did not start";
  }
  std::optional<NginxSite> site_;
};

TEST_F(TlsMirrorPeerTest, AHiddenStreamRidesAnHttp2CarrierToNginx) {
  RunTask([this]() -> netio::Task<void> {
    auto entry = co_await ServerEntry::Start(site_->H2Port(), testing::ConfigWith(), EchoHidden);
    CO_ASSERT_TRUE(entry);
    ClientConfig config = ClientFor();
    config.ALPN = {"h2", "http/1.1"};
    auto c = co_await DialEntry(*entry, config);
    CO_ASSERT_TRUE(c);
    // A TLS record holds at most 16384 bytes of plaintext, so 1 MiB needs at least 64 records each
    // way.
    const Bytes data = Pattern(1 << 20, 3);
    CO_ASSERT_TRUE(co_await EchoesWhole(*c, data));
    // Must come before Stop: the outcome is read only after the entry reports the connection as
    // finished.
    CO_ASSERT_TRUE(co_await ClosedAsHidden(*c, *entry));
    entry->Stop();
    // Once both ends are done, nothing keeps the entry's side of the stream.
    c->reset();
    // The release may lag behind Stop, so it is polled for up to 6 s (600 times 10 ms); the
    // expectation after the loop decides.
    for (int i = 0; i < 600 && entry->HiddenAlive() > 0; ++i) co_await testing::Sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(entry->HiddenAlive(), 0u);
    EXPECT_TRUE(NoBadRecords(site_->ErrorLog())) << site_->ErrorLog();
  });
}

// The echo needs both directions to carry hidden data over TLS 1.2, which the nginx test with a
// non-zero Finished nonce below cannot offer.
TEST(TlsMirrorGnutlsPeerTest, ATls12CarrierWithExplicitNoncesCarriesTheStream) {
  if (!zelk::testing::HaveProgram(testing::kGnutlsServ)) GTEST_SKIP() << "gnutls-serv is not installed";
  testing::GnutlsServer peer;
  if (!peer.Ready()) GTEST_SKIP() << "gnutls-serv did not start";
  RunTask([&]() -> netio::Task<void> {
    Config server = testing::ConfigWith();
    server.ExplicitNonceCipherSuites = {testing::kTls12Suite};
    server.TransportLayerPadding.Enabled = true;
    server.SequenceWatermarkingEnabled = true;
    auto entry = co_await ServerEntry::Start(peer.Port(), server, EchoHidden);
    CO_ASSERT_TRUE(entry);
    ClientConfig config = ClientFor();
    // Assigns only the Config base, so both ends share the suite list, padding and watermarking,
    // while the fields ClientConfig adds keep what ClientFor set.
    static_cast<Config&>(config) = server;
    auto c = co_await DialEntry(*entry, config);
    CO_ASSERT_TRUE(c);
    // TLS 1.2 GCM suites put 8 bytes of explicit nonce in each record. This shows that the mirror
    // applied the suite list to the negotiated carrier.
    EXPECT_EQ(co_await (*c)->mirror()->explicitNonceOverhead(), 8u);
    // Around the largest plaintext that fits one record with nonce, tag and trailer.
    for (size_t size : {1, 16360, 16361, 200000}) {
      // The second argument wraps to one byte: 1, 232, 233 and 64 for the four sizes. Each round
      // on the shared connection thus asks for a different pattern.
      const Bytes data = Pattern(size, uint8_t(size));
      CO_ASSERT_TRUE(co_await EchoesWhole(*c, data));
    }
    CO_ASSERT_TRUE(co_await ClosedAsHidden(*c, *entry));
    entry->Stop();
  });
}

// OpenSSL starts its explicit nonces at a random value, so nginx's Finished does not carry
// zeros: the reply direction stays a plain relay. The client's hidden bytes still reach the
// entry, whose own writes can then never go out.
TEST_F(TlsMirrorPeerTest, ANonZeroFinishedNonceLeavesTheReplyDirectionARelay) {
  RunTask([this]() -> netio::Task<void> {
    Config server = testing::ConfigWith();
    server.ExplicitNonceCipherSuites = {testing::kTls12Suite};
    // The results are shared with the handler, which runs on the entry's side and may still hold
    // them when this coroutine's frame is gone.
    auto got = std::make_shared<Bytes>();
    auto replyError = std::make_shared<std::optional<Error>>();
    auto handled = notify::Signal::Make();
    auto handler = [got, replyError, handled](netio::ConnPtr h) -> netio::Task<void> {
      // Five bytes are the length of "hello". If the read fails, got stays empty and the
      // comparison below catches it.
      if (auto r = co_await testing::ReadN(h, 5)) *got = *r;
      (void)h->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(300));
      // This write waits for a direction that does not become ready. The 300 ms deadline set just
      // before ends the wait; without it the handler would not get as far as its signal.
      auto w = co_await h->Write(AsBytes(Text("reply")));
      if (!w) *replyError = w.error();
      (void)h->Close();
      // Closed last, so both results are in place when the test wakes up and reads them.
      handled->Close();
    };
    auto entry = co_await ServerEntry::Start(site_->Tls12Port(), server, handler);
    CO_ASSERT_TRUE(entry);
    ClientConfig config = ClientFor();
    static_cast<Config&>(config) = server;
    auto c = co_await DialEntry(*entry, config);
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await (*c)->Write(AsBytes(Text("hello"))));
    CO_ASSERT_TRUE(co_await testing::ClosedWithin(handled, std::chrono::seconds(5)));
    EXPECT_EQ(*got, Text("hello"));
    // Fatal on purpose, since the next check dereferences the optional.
    CO_ASSERT_TRUE(replyError->has_value());
    // A timeout shows that the write was waiting for its turn; another error would mean it failed
    // for a different reason.
    EXPECT_TRUE((*replyError)->IsTimeout()) << (*replyError)->Message();
    // The client agrees: its server-to-client direction has not signalled ready either.
    EXPECT_FALSE((*c)->mirror()->Ready(Direction::kS2C)->Closed());
    (void)(*c)->Close();
    entry->Stop();
    // A clean log shows that the hidden "hello" was taken out of the carrier and not relayed to
    // nginx.
    EXPECT_TRUE(NoBadRecords(site_->ErrorLog())) << site_->ErrorLog();
  });
}

// curl's output for a URL of the entry, run on a thread of its own.
std::future<std::string> Curl(uint16_t port, std::string path, std::string protocol) {
  // The entry runs on the test's event loop, so running curl there would block the very code that
  // has to answer it. The future's destructor waits for the thread, and --max-time bounds that
  // wait.
  return std::async(std::launch::async, [port, path, protocol] {
    const std::string p = std::to_string(port);
    // --resolve sends example.test to the entry on loopback while SNI and the certificate check
    // still use the name. With --cacert curl accepts just the test CA's certificates, so a page in
    // the output also proves who answered.
    const std::string cmd = std::string(testing::kCurl) + " -s " + protocol + " --max-time 10 --cacert " +
                            (testing::MirrorPki().Dir() / "ca.pem").string() + " --resolve example.test:" + p +
                            ":127.0.0.1 https://example.test:" + p + path;
    return zelk::testing::CommandOutput(cmd);
  });
}

netio::Task<std::string> Await(std::future<std::string>& f) {
  // A zero wait merely polls; a blocking wait would stop the loop that serves the relay.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    co_await testing::Sleep(std::chrono::milliseconds(10));
  }
  // get() empties the future, so each one can be awaited once.
  co_return f.get();
}

TEST_F(TlsMirrorPeerTest, ABrowserOnlyEverTalksToTheMirroredServer) {
  if (!zelk::testing::HaveProgram(testing::kCurl)) GTEST_SKIP() << "curl is not installed";
  RunTask([this]() -> netio::Task<void> {
    auto entry = co_await ServerEntry::Start(site_->H2Port(), testing::ConfigWith(), EchoHidden);
    CO_ASSERT_TRUE(entry);
    auto page = Curl(entry->Port(), "/index.html", "--http2");
    EXPECT_EQ(co_await Await(page), testing::kPage);
    auto big = Curl(entry->Port(), "/big.bin", "--http1.1");
    EXPECT_EQ((co_await Await(big)).size(), testing::kBigSize);
    CO_ASSERT_TRUE(co_await Finished(*entry, 2));
    for (const auto& o : entry->Outcomes()) {
      EXPECT_FALSE(o.hidden);
      // A connection that ends without a hidden one must also record a reason.
      EXPECT_FALSE(o.error.empty());
    }
    const std::string log = site_->AccessLog();
    // The line holds the protocol, request, status and start of the user agent, so a match shows
    // that nginx itself served curl over HTTP/2.
    EXPECT_NE(log.find("HTTP/2.0 \"GET /index.html HTTP/2.0\" 200 \"curl/"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP/1.1 \"GET /big.bin HTTP/1.1\" 200 \"curl/"), std::string::npos) << log;

    // While a browser's connection is open the entry keeps waiting for a hidden record.
    auto raw = co_await netio::DialTCP(entry->Addr());
    CO_ASSERT_TRUE(raw);
    auto cfg = testing::MirrorPki().Config();
    // The request below is hand-written HTTP/1.1 text, so h2 must not be negotiated on this port.
    cfg->NextProtos = {"http/1.1"};
    auto browser = co_await tlsclient::Client(*raw, cfg);
    CO_ASSERT_TRUE(browser);
    CO_ASSERT_TRUE(co_await (*browser)->Write(AsBytes(Text("GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n"))));
    std::string reply;
    std::array<std::byte, 4096> buf;
    // The reply may arrive in pieces and the connection stays open after it, so the loop looks for
    // the page instead of waiting for the end of the stream.
    while (reply.find(testing::kPage) == std::string::npos) {
      auto n = co_await (*browser)->Read(buf);
      CO_ASSERT_TRUE(n);
      reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Gives the entry time to give up on the connection; the count must still be the two curl
    // runs.
    co_await testing::Sleep(std::chrono::milliseconds(100));
    EXPECT_EQ(entry->Finished(), 2u);
    (void)(*browser)->Close();
    CO_ASSERT_TRUE(co_await Finished(*entry, 3));
    EXPECT_FALSE(entry->Outcomes()[2].hidden);
    entry->Stop();
  });
}

TEST_F(TlsMirrorPeerTest, AClientWithAWrongKeyIsAnsweredByTheRealServer) {
  RunTask([this]() -> netio::Task<void> {
    auto entry = co_await ServerEntry::Start(site_->H1Port(), testing::ConfigWith(), EchoHidden);
    CO_ASSERT_TRUE(entry);
    auto c = co_await DialEntry(*entry, ClientFor(testing::kOtherKey));
    CO_ASSERT_TRUE(c);  // the carrier handshake is genuine whatever the key
    CO_ASSERT_TRUE(co_await (*c)->Write(AsBytes(Text("knock knock"))));
    // The record does not open at the entry: nginx gets it, cannot decrypt it and ends the
    // session, and with it the hidden connection.
    std::array<std::byte, 16> buf;
    // A successful read here would mean that something answered the hidden connection despite the
    // wrong key.
    auto r = co_await (*c)->Read(buf);
    EXPECT_FALSE(r);
    CO_ASSERT_TRUE(co_await Finished(*entry, 1));
    EXPECT_FALSE(entry->Outcomes()[0].hidden);
    (void)(*c)->Close();
    entry->Stop();
    // nginx writes its log on its own schedule, so the expected error is awaited for up to 2 s.
    for (int i = 0; i < 100 && NoBadRecords(site_->ErrorLog()); ++i)
      co_await testing::Sleep(std::chrono::milliseconds(20));
    EXPECT_FALSE(NoBadRecords(site_->ErrorLog())) << site_->ErrorLog();
  });
}

TEST_F(TlsMirrorPeerTest, GarbageAndTruncatedHellosGoToTheRealServerAsTheyCame) {
  RunTask([this]() -> netio::Task<void> {
    auto entry = co_await ServerEntry::Start(site_->H1Port(), testing::ConfigWith(), EchoHidden);
    CO_ASSERT_TRUE(entry);
    // Plain HTTP: nginx's own answer comes back through the raw copy.
    auto plain = co_await netio::DialTCP(entry->Addr());
    CO_ASSERT_TRUE(plain);
    CO_ASSERT_TRUE(co_await (*plain)->Write(AsBytes(Text("GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"))));
    std::string reply;
    std::array<std::byte, 4096> buf;
    // Reads until the connection ends, so the whole answer is collected before it is searched.
    for (;;) {
      auto n = co_await (*plain)->Read(buf);
      if (!n) break;
      reply.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_NE(reply.find("400"), std::string::npos) << reply;
    EXPECT_NE(reply.find("plain HTTP request was sent to HTTPS port"), std::string::npos) << reply;
    (void)(*plain)->Close();

    // A hello cut short, a record too large to be one, and random bytes.
    for (Bytes junk :
         {Bytes{22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3}, Bytes{22, 3, 1, 0xff, 0xff, 1, 2, 3}, Pattern(3000, 99)}) {
      auto raw = co_await netio::DialTCP(entry->Addr());
      CO_ASSERT_TRUE(raw);
      CO_ASSERT_TRUE(co_await (*raw)->Write(AsBytes(junk)));
      (void)(*raw)->CloseWrite();
      // The write side is already closed, so the relay can see that no more bytes will come. The
      // answer is drained and not checked; what matters is that the connection ends.
      for (;;) {
        auto n = co_await (*raw)->Read(buf);
        if (!n) break;
      }
      (void)(*raw)->Close();
    }
    // One plain HTTP connection plus three junk ones.
    CO_ASSERT_TRUE(co_await Finished(*entry, 4));
    for (const auto& o : entry->Outcomes()) EXPECT_FALSE(o.hidden);
    entry->Stop();
  });
}

TEST_F(TlsMirrorPeerTest, DialRefusesBadSettingsAndReportsCarrierFailures) {
  RunTask([this]() -> netio::Task<void> {
    auto entry = co_await ServerEntry::Start(site_->H1Port(), testing::ConfigWith(), EchoHidden);
    CO_ASSERT_TRUE(entry);
    ClientConfig noName = ClientFor();
    noName.ServerName.clear();
    // DialEntry connects before Dial looks at the settings, so the entry gets a TCP connection
    // even when the settings are refused.
    auto a = co_await DialEntry(*entry, noName);
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "tlsmirror: server-name is required when certificate verification is enabled");
    // "AAAA" is valid base64 but decodes to 3 bytes, so the length rule is what refuses it.
    auto b = co_await DialEntry(*entry, ClientFor("AAAA"));
    CO_ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), "tlsmirror primary key must be standard base64 and decode to 32 bytes");
    // The name falls back to the address hint.
    ClientConfig hinted = ClientFor();
    hinted.ServerName.clear();
    hinted.ForwardAddressHint = "example.test";
    auto c = co_await DialEntry(*entry, hinted);
    CO_ASSERT_TRUE(c);
    (void)(*c)->Close();
    // A certificate for another name fails the carrier handshake.
    ClientConfig other = ClientFor();
    other.ServerName = "other.test";
    auto d = co_await DialEntry(*entry, other);
    CO_ASSERT_FALSE(d);
    // rfind with position 0 tests for a prefix; the TLS error text that follows is left open.
    EXPECT_EQ(d.error().Message().rfind("tlsmirror: carrier handshake failed: ", 0), 0u) << d.error().Message();
    entry->Stop();
  });
}

// The tag travels in the x-step header and appears at the end of the access log line, which lets a
// test tell which step made a request.
TrafficStep Get(std::string path, std::string tag) {
  TrafficStep s;
  s.Host = "example.test";
  s.Path = std::move(path);
  s.Headers = {{"x-step", std::move(tag), {}}};
  return s;
}

TEST_F(TlsMirrorPeerTest, TheCarrierFetchesItsScriptWhileTheHiddenStreamFlows) {
  // Both rounds share one nginx and its log. The searched lines contain the protocol, so the
  // second round cannot pass on lines from the first.
  for (bool h2 : {true, false}) {
    RunTask([this, h2]() -> netio::Task<void> {
      auto entry =
          co_await ServerEntry::Start(h2 ? site_->H2Port() : site_->H1Port(), testing::ConfigWith(), EchoHidden);
      CO_ASSERT_TRUE(entry);
      ClientConfig config = ClientFor();
      config.ALPN = {h2 ? "h2" : "http/1.1"};
      TrafficGenerator g;
      g.Steps = {Get("/index.html", "first"), Get("/big.bin", "loop")};
      // Dial holds back its result until a step marked this way is reached; the next test shows
      // the failure when the script ends before that.
      g.Steps[0].ConnectionReady = true;
      // The second number is the index of the step to go to: 1 is this step itself, so /big.bin
      // repeats.
      g.Steps[1].NextStep = {{1, 1}};
      g.Steps[1].ConnectionRecallExit = true;
      g.Steps[1].WaitTime.BaseNanoseconds = 50'000'000;
      g.Steps[1].H2DoNotWaitForDownloadFinish = true;
      config.EmbeddedTrafficGenerator = g;
      auto c = co_await DialEntry(*entry, config);
      CO_ASSERT_TRUE(c);
      const Bytes data = Pattern(400000, 7);
      CO_ASSERT_TRUE(co_await EchoesWhole(*c, data));
      // With 50 ms between rounds, this leaves the script time to work before the close. nginx
      // logs a request when it finishes, so closing at once could lose the expected lines.
      co_await testing::Sleep(std::chrono::milliseconds(150));
      CO_ASSERT_TRUE(co_await ClosedAsHidden(*c, *entry));
      entry->Stop();
      const std::string proto = h2 ? "HTTP/2.0" : "HTTP/1.1";
      const std::string log = site_->AccessLog();
      const std::string ua = "\"" + std::string(kTrafficUserAgent) + "\"";
      EXPECT_NE(log.find(proto + " \"GET /index.html " + proto + "\" 200 " + ua + " \"first\""), std::string::npos)
          << log;
      EXPECT_NE(log.find(proto + " \"GET /big.bin " + proto + "\" 200 " + ua + " \"loop\""), std::string::npos) << log;
      EXPECT_TRUE(NoBadRecords(site_->ErrorLog())) << site_->ErrorLog();
    });
  }
}

TEST_F(TlsMirrorPeerTest, ADialWaitingForReadyFailsWhenTheScriptEndsFirst) {
  RunTask([this]() -> netio::Task<void> {
    auto entry = co_await ServerEntry::Start(site_->H2Port(), testing::ConfigWith(), EchoHidden);
    CO_ASSERT_TRUE(entry);
    ClientConfig config = ClientFor();
    config.ALPN = {"h2"};
    TrafficGenerator g;
    g.Steps = {Get("/index.html", "away"), Get("/index.html", "never")};
    // Index 9 lies beyond the two steps, so the script ends after the first request and the step
    // marked ready is not reached.
    g.Steps[0].NextStep = {{1, 9}};
    g.Steps[1].ConnectionReady = true;
    config.EmbeddedTrafficGenerator = g;
    auto c = co_await DialEntry(*entry, config);
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "tlsmirror: carrier traffic generator exited before ready");
    // After a failed dial the test holds no connection to close, so a finished entry shows that
    // the carrier was let go.
    CO_ASSERT_TRUE(co_await Finished(*entry, 1));
    entry->Stop();
  });
}

TEST_F(TlsMirrorPeerTest, EnrollmentConfirmsTheEntryThatRelaysTheCarrier) {
  RunTask([this]() -> netio::Task<void> {
    Config server = testing::ConfigWith();
    // A default value is enough: having the optional set is what separates this entry from
    // plainEntry.
    server.ConnectionEnrolment = ConnectionEnrolment{};
    auto entry = co_await ServerEntry::Start(site_->H1Port(), server, EchoHidden);
    auto plainEntry = co_await ServerEntry::Start(site_->H1Port(), testing::ConfigWith(), EchoHidden);
    CO_ASSERT_TRUE(entry && plainEntry);
    ClientConfig config = ClientFor();
    config.ConnectionEnrolment = ConnectionEnrolment{};
    auto dialer = std::make_shared<testing::LocalEnrollmentDialer>();
    config.EnrollmentDialer = dialer;
    auto c = co_await DialEntry(*entry, config);
    CO_ASSERT_TRUE(c);
    EXPECT_EQ(dialer->dials.size(), 1u);
    CO_ASSERT_TRUE(co_await EchoesWhole(*c, Text("enrolled")));
    (void)(*c)->Close();

    // An entry that does not register its connections is not confirmed.
    auto refused = co_await DialEntry(*plainEntry, config);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "tlsmirror: connection enrollment failed");

    // The control dial's own marks: no second check, and no dial to the own server.
    ClientConfig nested = config;
    // The entry that was just refused is now accepted, which shows that the mark skips the
    // confirmation.
    nested.Marks.EnrollmentBypass = true;
    auto bypass = co_await DialEntry(*plainEntry, nested);
    CO_ASSERT_TRUE(bypass);
    (void)(*bypass)->Close();
    // Derived from the same primary key the entry uses, so the mark names this entry as the server
    // the dial came from.
    auto secondary = deriveSecondaryKey(*DecodePrimaryKey(testing::kKey), kServerIdentifierInfo);
    nested.Marks.LoopbackPrevention = std::pair{std::string(secondary->begin(), secondary->end()), true};
    auto loop = co_await DialEntry(*entry, nested);
    CO_ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().Message(), "tlsmirror: loopback protection refused dialing to self");
    // With the same identifier but the flag off the dial goes through, so a matching identifier
    // alone does not refuse it.
    nested.Marks.LoopbackPrevention->second = false;
    auto notLoop = co_await DialEntry(*entry, nested);
    CO_ASSERT_TRUE(notLoop);
    (void)(*notLoop)->Close();
    entry->Stop();
    plainEntry->Stop();
  });
}

TEST(TlsMirrorOpensslPeerTest, AHiddenStreamRidesACarrierToOpensslSServer) {
  auto& pki = testing::MirrorPki();
  auto [cert, key] = pki.Files(pki.Leaf("P-256"), "mirror-openssl");
  {
    // -tls1_3 limits the peer to TLS 1.3, whose records carry no explicit nonce, so this
    // complements the GnuTLS test. The inner block ends the server before the test returns.
    zelk::testing::OpensslServer peer({"-cert", cert, "-key", key, "-tls1_3", "-www"});
    if (peer.Port() == 0) GTEST_SKIP() << "openssl s_server did not start";
    RunTask([&]() -> netio::Task<void> {
      Config server = testing::ConfigWith();
      auto entry = co_await ServerEntry::Start(peer.Port(), server, EchoHidden);
      CO_ASSERT_TRUE(entry);
      ClientConfig config = ClientFor();
      static_cast<Config&>(config) = server;
      auto c = co_await DialEntry(*entry, config);
      CO_ASSERT_TRUE(c);
      const Bytes data = Pattern(300000, 11);
      CO_ASSERT_TRUE(co_await EchoesWhole(*c, data));
      CO_ASSERT_TRUE(co_await ClosedAsHidden(*c, *entry));
      entry->Stop();
    });
  }
}

}  // namespace
}  // namespace zelk::tlsmirror
