// XHTTP over HTTP/3 against an independent server: the Go QUIC library from Debian and its
// HTTP/3 (testdata/quic_go_h3_server.go, built offline here). Requests share one QUIC
// connection, an abandoned one ending only its stream; a stream-one tunnel streams both ways
// through one request; a server whose certificate does not verify fails the request before
// any reaches it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tree_paths.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "kernel/transport/xhttp/client.h"
#include "kernel/transport/xhttp/transport.h"

namespace zelk::xhttp {
namespace {

namespace qt = quic::testing;

// Ends the test coroutine when r failed, with its error.
#define CO_ASSERT_OK(r)                                  \
  do {                                                   \
    if (!(r)) {                                          \
      ADD_FAILURE() << #r ": " << (r).error().Message(); \
      co_return;                                         \
    }                                                    \
  } while (0)

// Reads the body to its end.
netio::Task<Result<std::string>> ReadBody(netio::ConnPtr body) {
  std::string out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      (void)body->Close();
      // Only the end of the stream counts as success; any other error is returned and the bytes
      // read so far are dropped.
      if (n.error().Is(ErrorKind::kEof)) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Each test gets its own server process: SetUp builds the program, starts it with a leaf
// certificate from pki_ and waits for its port. Tests then judge the server's side by its log and
// the client's side by the dial counter. server_ is declared after pki_ and log_, so it is
// destroyed before them, while the directory with its binary and log still belongs to the fixture.
class XHTTPOverH3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the library skips the tests instead of failing them.
    if (!qt::HaveQuicGo())
      GTEST_SKIP()
          << "the Go QUIC library is not installed (packages golang-go, golang-github-lucas-clemente-quic-go-dev)";
    const auto binary = pki_.Dir() / "quic_go_h3_server";
    const auto build =
        qt::BuildGoProgram(::zelk::testing::SourcePath("kernel/transport/xhttp/testdata/quic_go_h3_server.go"), binary,
                           (pki_.Dir() / "go-build.log").string());
    // A fatal failure in SetUp keeps the test body from running, so no test meets a server that
    // was not built; the build log is printed as the reason.
    ASSERT_TRUE(build.exited_ok) << build.log;
    const auto leaf = pki_.Files(pki_.Leaf("P-256"), "h3-server");
    log_ = (pki_.Dir() / "h3-server.log").string();
    server_ =
        std::make_unique<qt::PeerProgram>(std::vector<std::string>{binary.string(), leaf.first, leaf.second}, log_);
    // The server picks its port and announces it in the log; 0 means that no port was found there.
    port_ = qt::AnnouncedPort(log_, "h3 port");
    ASSERT_NE(port_, 0) << Log();
  }

  std::string Log() const {
    const auto b = qt::ReadFileBytes(log_);
    return std::string(b.begin(), b.end());
  }
  // Counts the places where "request " occurs in the log. A log holding "request GET /get" and
  // "request POST /echo" gives 2; searching on from at + 1 keeps the loop moving.
  int Requests() const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find("request "); at != std::string::npos; at = log.find("request ", at + 1)) ++n;
    return n;
  }

  // QUIC dials to the server trusting `pki`, counted in `dials`.
  DialQUICFunc DialWith(tls::testing::TestPki& pki) {
    // port and dials are copied into the function because the transport keeps it, but pki is held
    // by reference and must outlive the transport.
    return [&pki, port = port_, dials = dials_](Context) {
      ++*dials;
      return qt::DialLocal(pki, port);
    };
  }

  tls::testing::TestPki pki_;
  std::string log_;
  std::unique_ptr<qt::PeerProgram> server_;
  uint16_t port_ = 0;
  std::shared_ptr<std::atomic<int>> dials_ = std::make_shared<std::atomic<int>>(0);
};

// The URL names example.test while the dial function goes to the local port without looking at it,
// so the name matters only for the request. Port 4433 would give the host "example.test:4433".
Request Get(uint16_t port, std::string path, std::string probe) {
  Request req;
  req.Method = "GET";
  req.Url = URL{.Scheme = "https", .Host = "example.test:" + std::to_string(port), .Path = std::move(path)};
  HeaderSet(req.Headers, "X-Probe", std::move(probe));
  return req;
}

TEST_F(XHTTPOverH3, RequestsShareOneConnection) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // The raw dial and the TLS wrap stay null, since "h3" is the one protocol offered and it uses
    // the QUIC dial.
    auto transport = NewTransport(nullptr, nullptr, DialWith(pki_), {"h3"}, std::chrono::seconds(0));
    // A streamed POST abandoned halfway: only its stream ends, the connection goes on.
    auto [upload, feed] = deadline::Pipe();
    Request post = Get(port_, "/echo", "");
    post.Method = "POST";
    // upload and feed are the two ends of a pipe: what is written to feed is read by the transport
    // as the request body.
    post.BodyStream = upload;
    // Nothing has been fed yet, so this returns only if the reply head is delivered without
    // waiting for the upload.
    auto echo = co_await transport->RoundTrip({}, std::move(post));
    CO_ASSERT_OK(echo);
    EXPECT_EQ(echo->Status, 200);
    const std::string sent = "half a body";
    CO_ASSERT_TRUE(co_await feed->Write(std::as_bytes(std::span(sent))));
    std::string back(sent.size(), '\0');
    // Waits for all 11 bytes of "half a body" to be echoed, which shows that the stream was active
    // both ways when it is dropped.
    CO_ASSERT_TRUE(co_await netio::ReadFull(*echo->Body, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, sent);
    (void)echo->Body->Close();
    (void)feed->Close();
    // These follow the abandoned upload, so they also show that closing it left the connection
    // usable.
    for (std::string probe : {"one", "two", "three"}) {
      auto resp = co_await transport->RoundTrip({}, Get(port_, "/get", probe));
      CO_ASSERT_OK(resp);
      EXPECT_EQ(resp->Status, 200);
      EXPECT_EQ(resp->StatusLine, "200 OK");
      auto body = co_await ReadBody(resp->Body);
      CO_ASSERT_OK(body);
      EXPECT_EQ(*body, "hello over h3 " + probe);
    }
    httputils::CloseTransport(transport);
  });
  // One dial for the whole test; a second would mean that the abandoned stream cost the
  // connection.
  EXPECT_EQ(dials_->load(), 1);
  // The echo and the three GETs.
  EXPECT_EQ(Requests(), 4) << Log();
}

TEST_F(XHTTPOverH3, StreamOneTunnelStreamsBothWays) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    Config cfg;
    cfg.Path = "/tunnel";
    cfg.Mode = "stream-one";
    cfg.Host = "example.test";
    // The client makes its transports through this function; each one dials through DialWith and
    // counts in the same dials_.
    auto maker = [this] { return NewTransport(nullptr, nullptr, DialWith(pki_), {"h3"}, std::chrono::seconds(0)); };
    auto client = Client::New(cfg, maker, nullptr, false);
    CO_ASSERT_OK(client);
    auto conn = co_await (*client)->Dial(Context::Background());
    CO_ASSERT_OK(conn);
    // Each piece comes back before the next is written: the reply streams while the upload is open.
    for (int i = 0; i < 3; ++i) {
      const std::string piece = "piece " + std::to_string(i);
      auto w = co_await (*conn)->Write(std::as_bytes(std::span(piece)));
      CO_ASSERT_TRUE(w);
      std::string back(piece.size(), '\0');
      // ReadFull waits for the whole piece, 7 bytes for "piece 0". If either side held data back
      // until the upload ended, the loop would stall here.
      auto r = co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back)));
      CO_ASSERT_OK(r);
      EXPECT_EQ(back, piece);
    }
    // A large transfer, written while it is read back.
    std::string big(600 * 1024, '\0');
    // The pattern starts 7, 138, 18 and repeats every 251 bytes. As 251 is prime, a block lost or
    // moved by a power-of-two size shifts the pattern and shows up in the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131 + 7) % 251);
    auto ex = co_await boost::asio::this_coro::executor;
    // Writing has to run beside the reading: with 600 KiB awaited first, nobody would take the
    // echo, and both directions could stall once the buffers and flow-control windows are full.
    boost::asio::co_spawn(
        ex, [conn = *conn, &big]() -> netio::Task<void> { (void)co_await conn->Write(std::as_bytes(std::span(big))); },
        boost::asio::detached);
    std::string back(big.size(), '\0');
    auto r = co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back)));
    CO_ASSERT_OK(r);
    EXPECT_TRUE(back == big);
    (void)(*conn)->Close();
    (void)(*client)->Close();
  });
  // A single logged request proves that both directions used the same one.
  EXPECT_EQ(Requests(), 1) << Log();
  EXPECT_NE(Log().find("request POST /tunnel"), std::string::npos) << Log();
}

TEST_F(XHTTPOverH3, UnverifiedCertificateFailsTheRequest) {
  // The server's certificate comes from pki_, while the dial trusts only this other root, so the
  // chain cannot verify.
  tls::testing::TestPki stranger("Another Root");
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto transport = NewTransport(nullptr, nullptr, DialWith(stranger), {"h3"}, std::chrono::seconds(0));
    auto resp = co_await transport->RoundTrip({}, Get(port_, "/get", "x"));
    CO_ASSERT_FALSE(resp);
    // Checking the text keeps an unrelated failure, such as an unreachable port, from passing as a
    // rejected certificate.
    EXPECT_NE(resp.error().Message().find("certificate"), std::string::npos) << resp.error().Message();
    httputils::CloseTransport(transport);
  });
  // The failure has to come during the handshake, before a request is sent.
  EXPECT_EQ(Requests(), 0) << Log();
}

}  // namespace
}  // namespace zelk::xhttp
