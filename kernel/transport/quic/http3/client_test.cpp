// The HTTP/3 client against ngtcp2's example server from Debian (package ngtcp2-server):
// downloads checked by digest and a missing file. Extended CONNECT, HTTP datagrams and
// hostile control streams against scripted servers on our listener.
#include "kernel/transport/quic/http3/client.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "kernel/transport/quic/wire/test_hex.h"

namespace zelk::quic::http3 {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;
namespace qt = zelk::quic::testing;

class Http3PeerTest : public qt::NgtcpServerTest {};

// Both requests run one after the other on a single connection, so the second also shows that a
// finished request leaves the client usable. The file is written before the server starts.
TEST_F(Http3PeerTest, GetsFilesByDigestAndA404) {
  // 10 << 20 is 10485760 bytes, far more than one packet can carry, so the body spans many
  // packets.
  const auto big = qt::TestBytes(10 << 20);
  std::ofstream(htdocs_ / "big", std::ios::binary).write(reinterpret_cast<const char*>(big.data()), big.size());
  Serve();
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await DialPeer();
    if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << ServerLog();
    CO_ASSERT_TRUE(conn.has_value());
    auto client = co_await Client::New(*conn);
    CO_ASSERT_TRUE(client.has_value());
    auto settings = co_await (*client)->PeerSettings();
    CO_ASSERT_TRUE(settings.has_value());

    struct Case {
      std::string path;
      int status;
      // Null means that only the status is compared: the error page's text is the server's own.
      const std::vector<uint8_t>* body;
    } cases[] = {{"/big", 200, &big}, {"/missing", 404, nullptr}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const auto start = std::chrono::steady_clock::now();
      auto rs = co_await (*client)->OpenRequest({.authority = "example.test", .path = c.path});
      CO_ASSERT_TRUE(rs.has_value());
      CO_ASSERT_TRUE((*rs)->CloseWrite().has_value());
      auto resp = co_await (*rs)->ReadResponse();
      if (!resp) ADD_FAILURE() << resp.error().Message() << "\n" << ServerLog();
      CO_ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(resp->status, c.status);
      // Drained for the 404 too, so the whole response has to arrive without an error.
      auto body = co_await qt::ReadAll(**rs);
      CO_ASSERT_TRUE(body.has_value());
      if (c.body) {
        EXPECT_EQ(body->size(), c.body->size());
        EXPECT_EQ(qt::Sha256Hex(*body), qt::Sha256Hex(*c.body));
        std::printf("HTTP/3 GET of 10 MiB in %.3f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }
    EXPECT_TRUE((*conn)->CloseWithError(error::kNoError, ""));
  });
}

// Reads one HTTP/3 frame off a stream of the scripted server.
netio::Task<Result<std::pair<uint64_t, wire::Bytes>>> ReadFrame(Stream& s, wire::Bytes& buf) {
  std::byte chunk[4096];
  for (;;) {
    // A fresh reader starts from the front of buf each round, since a failed attempt may have
    // consumed the type already. With 01 03 aa buffered, the type parses but the 3-byte body does
    // not, so more is read and both are parsed again.
    wire::Reader r(buf);
    uint64_t type = 0;
    wire::ByteView body;
    if (r.Varint(type) && r.VarintBytes(body)) {
      // Copied out before the erase, because body points into buf.
      std::pair<uint64_t, wire::Bytes> out{type, wire::Bytes(body.begin(), body.end())};
      // Bytes past this frame stay in buf, so the caller must pass the same buffer on each call
      // for a stream.
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.Pos()));
      co_return out;
    }
    auto n = co_await s.Read(chunk);
    if (!n) co_return Fail(n.error());
    auto* p = reinterpret_cast<const uint8_t*>(chunk);
    buf.insert(buf.end(), p, p + *n);
  }
}

// Returns the first match, and an empty string when there is none, so an absent field and an empty
// one look alike.
std::string FieldValue(const std::vector<qpack::Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return "";
}

// Used for both ends: each one's value announces the datagrams it is willing to receive, and the
// test sends them both ways.
Config DatagramConfig() {
  Config c;
  c.max_datagram_frame_size = 1400;
  return c;
}

// A server that offers extended CONNECT and HTTP datagrams, accepts a "connect-udp" request
// and echoes its datagrams (after one for a stream that does not exist).
// The request's fields go to `seen` (the test reads them on another thread).
netio::Task<void> ServeConnectUdp(std::shared_ptr<Connection> conn, std::promise<std::vector<qpack::Field>>* seen) {
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  Settings ours;
  ours.enable_connect_protocol = true;
  ours.h3_datagram = true;
  // The control stream's type byte; SETTINGS has to follow as the first frame.
  wire::Bytes preface = {0x00};
  AppendFrame(preface, frame::kSettings, EncodeSettings(ours));
  if (!co_await (*control)->Write(std::as_bytes(std::span(preface)))) co_return;
  auto req = co_await conn->AcceptStream(true);
  if (!req) co_return;
  wire::Bytes buf;
  auto head = co_await ReadFrame(**req, buf);
  if (!head || head->first != frame::kHeaders) co_return;
  auto fields = qpack::DecodeFieldSection(head->second);
  if (!fields) co_return;
  // Fulfilled before the response is written, so that the test can take the fields as soon as it
  // has the response. A promise takes one value, hence one request per server run.
  seen->set_value(*fields);
  wire::Bytes response;
  AppendFrame(response, frame::kHeaders, qpack::EncodeFieldSection(std::vector<qpack::Field>{{":status", "200"}}));
  if (!co_await (*req)->Write(std::as_bytes(std::span(response)))) co_return;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    // The stray goes out ahead of the echo, so a client that did not filter by stream would
    // normally hand it to the test first and fail the comparison. The echo keeps the client's own
    // quarter ID prefix and so routes back to the same request.
    wire::Bytes stray;
    // Takes the ID of the next request stream: for stream 0 this writes quarter ID 1, meaning
    // stream 4, which the client never opened.
    wire::Writer(stray).Varint((*req)->Id() / 4 + 1);
    stray.push_back('x');
    (void)conn->SendDatagram(std::as_bytes(std::span(stray)));
    (void)conn->SendDatagram(std::as_bytes(std::span(*d)));
  }
}

TEST(Http3Connect, ExtendedConnectWithHttpDatagrams) {
  tls::testing::TestPki pki;
  // Declared before the server thread and so destroyed after it: the server coroutine holds a
  // pointer to this promise.
  std::promise<std::vector<qpack::Field>> seen_promise;
  auto seen_future = seen_promise.get_future();
  qt::ServerThread st;
  qt::StartServer(
      st, qt::ServerTls(pki),
      [&seen_promise](std::shared_ptr<Connection> c) { return ServeConnectUdp(c, &seen_promise); }, DatagramConfig());
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await qt::DialLocal(pki, st.port, DatagramConfig());
    CO_ASSERT_TRUE(conn.has_value());
    // Turns on the client's datagram loop and the setting it announces; DatagramConfig alone
    // covers only the QUIC layer.
    auto client = co_await Client::New(*conn, {.enable_datagrams = true});
    CO_ASSERT_TRUE(client.has_value());
    auto rs = co_await (*client)->OpenRequest({.authority = "proxy.test",
                                               .path = "/.well-known/masque/udp/192.0.2.6/443/",
                                               .protocol = "connect-udp",
                                               .headers = {{"capsule-protocol", "?1"}}});
    CO_ASSERT_TRUE(rs.has_value());
    auto resp = co_await (*rs)->ReadResponse();
    CO_ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 200);
    const std::vector<uint8_t> payload = {0x00, 'h', 'e', 'l', 'l', 'o'};  // context 0, then UDP payload
    // Allowed at once, because OpenRequest already waited for the server's SETTINGS, which
    // SendDatagram checks.
    CO_ASSERT_TRUE((*rs)->SendDatagram(std::as_bytes(std::span(payload))).has_value());
    auto d = co_await (*rs)->ReceiveDatagram();
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, payload);  // the stray one for another stream was dropped
    // Already fulfilled, since the server sets it before it responds. This get blocks the thread,
    // so it must not move ahead of ReadResponse.
    const auto seen = seen_future.get();
    EXPECT_EQ(FieldValue(seen, ":method"), "CONNECT");
    EXPECT_EQ(FieldValue(seen, ":protocol"), "connect-udp");
    EXPECT_EQ(FieldValue(seen, ":scheme"), "https");
    EXPECT_EQ(FieldValue(seen, ":authority"), "proxy.test");
    EXPECT_EQ(FieldValue(seen, ":path"), "/.well-known/masque/udp/192.0.2.6/443/");
    EXPECT_EQ(FieldValue(seen, "capsule-protocol"), "?1");
    EXPECT_TRUE((*conn)->CloseWithError(error::kNoError, ""));
  });
}

// A server whose control stream carries `bytes` after the stream type.
netio::Task<void> ServeControl(std::shared_ptr<Connection> conn, wire::Bytes bytes) {
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  wire::Bytes preface = {0x00};
  preface.insert(preface.end(), bytes.begin(), bytes.end());
  if (!co_await (*control)->Write(std::as_bytes(std::span(preface)))) co_return;
  // Held open until the client closes the connection.
  (void)co_await conn->AcceptStream(true);
}

// Each case gets its own server and connection, because the expected outcome is a closed
// connection.
TEST(Http3Hostile, BrokenControlStreamsCloseTheConnection) {
  struct Case {
    const char* name;
    // Frames as type, length and payload; the spaces are for reading and are removed before
    // decoding. In the last case the 4-byte varint 80100000 gives a length of 0x100000, or
    // 1048576, past the 16384 limit. No payload follows, so the length alone must trigger the
    // error.
    const char* hex;
    const char* error;
  } cases[] = {
      {"DATA before SETTINGS", "0000", "does not start with SETTINGS"},
      {"HTTP/2 setting", "04020200", "malformed SETTINGS"},
      {"duplicate setting", "0404 06010602", "malformed SETTINGS"},
      {"second SETTINGS", "0400 0400", "a second SETTINGS"},
      {"HEADERS on control", "0400 0100", "not allowed on the control stream"},
      {"oversized frame", "0400 21 80100000", "control frame too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hex = c.hex;
    std::erase(hex, ' ');
    tls::testing::TestPki pki;
    qt::ServerThread st;
    auto bytes = wire::Hex(hex);
    qt::StartServer(st, qt::ServerTls(pki),
                    [bytes](std::shared_ptr<Connection> conn) { return ServeControl(conn, bytes); });
    RunTask([&]() -> netio::Task<void> {
      auto conn = co_await qt::DialLocal(pki, st.port, {});
      CO_ASSERT_TRUE(conn.has_value());
      auto client = co_await Client::New(*conn);
      CO_ASSERT_TRUE(client.has_value());
      // The client closes the connection; the server opens no streams of its own.
      auto s = co_await (*conn)->AcceptStream(true);
      // Accept fails once the connection is closed, and Fail stores the error before closing, so
      // Failure can be read without a further wait.
      EXPECT_FALSE(s.has_value());
      auto failure = (*client)->Failure();
      CO_ASSERT_TRUE(failure.has_value());
      EXPECT_NE(failure->Message().find(c.error), std::string::npos) << failure->Message();
      EXPECT_FALSE((co_await (*client)->OpenRequest({.authority = "x.test"})).has_value());
    });
  }
}

// A server that answers one request with `response` (frames as they go on the wire).
netio::Task<void> ServeOneResponse(std::shared_ptr<Connection> conn, wire::Bytes response) {
  auto control = co_await conn->OpenStream(false);
  if (!control) co_return;
  const wire::Bytes settings = {0x00, 0x04, 0x00};
  if (!co_await (*control)->Write(std::as_bytes(std::span(settings)))) co_return;
  auto req = co_await conn->AcceptStream(true);
  // Waits for the end of the request, so the test has to call CloseWrite before it reads the
  // response.
  if (!req || !co_await qt::ReadAll(**req)) co_return;
  if (!co_await (*req)->Write(std::as_bytes(std::span(response)))) co_return;
  (void)(*req)->CloseWrite();
  (void)co_await conn->AcceptStream(true);
}

// Trailers are held to the same limit as the head: a server cannot make the client buffer a
// frame of any size it names.
TEST(Http3Hostile, TrailersPastTheFieldSectionLimitFailTheBody) {
  wire::Bytes response = {0x01, 0x03, 0x00, 0x00, 0xc0 | 25, 0x00, 0x02, 'h', 'i'};  // :status 200, DATA "hi"
  // One byte over the client's default max_field_section_size of 65536, the smallest length that
  // must fail.
  const uint64_t trailers = 64 * 1024 + 1;
  response.push_back(0x01);
  wire::Writer(response).Varint(trailers);
  // The payload is sent in full, so the failure comes from the limit and not from a truncated
  // frame.
  response.resize(response.size() + trailers, 0);
  tls::testing::TestPki pki;
  qt::ServerThread st;
  qt::StartServer(st, qt::ServerTls(pki),
                  [response](std::shared_ptr<Connection> conn) { return ServeOneResponse(conn, response); });
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await qt::DialLocal(pki, st.port, {});
    CO_ASSERT_TRUE(conn.has_value());
    auto client = co_await Client::New(*conn);
    CO_ASSERT_TRUE(client.has_value());
    auto rs = co_await (*client)->OpenRequest({.authority = "x.test", .path = "/"});
    CO_ASSERT_TRUE(rs.has_value());
    CO_ASSERT_TRUE((*rs)->CloseWrite().has_value());
    auto head = co_await (*rs)->ReadResponse();
    CO_ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    std::array<std::byte, 16> buf{};
    auto n = co_await (*rs)->Read(buf);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 2u);
    // The first Read returned the two DATA bytes without looking at the next frame. This one needs
    // a new frame head, finds a length of 65537 and fails.
    auto end = co_await (*rs)->Read(buf);
    CO_ASSERT_FALSE(end.has_value());
    EXPECT_NE(end.error().Message().find("response trailers too large"), std::string::npos) << end.error().Message();
    EXPECT_TRUE((*conn)->CloseWithError(error::kNoError, ""));
  });
}

// The server's SETTINGS frame is empty, so it offers no extended CONNECT, and OpenRequest returns
// before it opens a stream.
TEST(Http3Hostile, ExtendedConnectNeedsTheServersSetting) {
  tls::testing::TestPki pki;
  qt::ServerThread st;
  qt::StartServer(st, qt::ServerTls(pki),
                  [](std::shared_ptr<Connection> conn) { return ServeControl(conn, wire::Hex("0400")); });
  RunTask([&]() -> netio::Task<void> {
    auto conn = co_await qt::DialLocal(pki, st.port, {});
    CO_ASSERT_TRUE(conn.has_value());
    auto client = co_await Client::New(*conn);
    CO_ASSERT_TRUE(client.has_value());
    auto rs = co_await (*client)->OpenRequest({.authority = "x.test", .path = "/", .protocol = "connect-udp"});
    CO_ASSERT_FALSE(rs.has_value());
    EXPECT_NE(rs.error().Message().find("does not offer extended CONNECT"), std::string::npos) << rs.error().Message();
    // Only the request is refused: the connection stays up.
    EXPECT_FALSE((*conn)->CloseReason().has_value());
    EXPECT_FALSE((*client)->Failure().has_value());
    EXPECT_TRUE((*conn)->CloseWithError(error::kNoError, ""));
  });
}

}  // namespace
}  // namespace zelk::quic::http3
