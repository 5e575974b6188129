// The typed Snell inbound with our Snell outbound as its client (no Snell client is packaged):
// every protocol version, reuse, simple-obfs and UDP reach the origin and come back; a client
// with another key gets nothing through. Raw requests check the answers of ping, refused
// commands and a reused connection whose destination refuses.
#include <thread>

#include "kernel/adapter/outbound/snell/snell.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/listener/typed/outbound_fetch.h"
#include "kernel/transport/snell/snell.h"

namespace zelk::listener::typed {
namespace {

class SnellInboundTest : public TypedInboundTest {
 protected:
  // Listens with the extra keys of the entry; the port.
  int Listen(const std::string& keys) {
    // `keys` follows the psk directly, so it is either empty or starts with a comma, as in `,
    // version: 3`.
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners: [{{name: sn, type: snell, listen: 127.0.0.1, port: {}, psk: sn-key{}}}]", port, keys));
    EXPECT_FALSE(AddressOf("sn").empty()) << keys;
    return port;
  }
  // The psk defaults to the one Listen sets; tests for a wrong key pass another.
  std::string Outbound(int port, const std::string& keys, const std::string& psk = "sn-key") const {
    return fmt::format("{{name: o, type: snell, server: 127.0.0.1, port: {}, psk: {}{}}}", port, psk, keys);
  }
  std::string Fetch(const std::string& entry, const std::string& path) {
    return FetchThroughOutbound<outbound::SnellOption>(rig_, entry, &outbound::NewSnell, origin_.Port(), path);
  }
  template <class T>
  T Run(netio::Task<T> task) {
    return RunOn(rig_, std::move(task));
  }
};

TEST_F(SnellInboundTest, EveryVersionReachesTheOrigin) {
  // An empty `inbound` leaves the version out, which NewSnell stores as 4, so those cases also
  // test the default against a version 4 client.
  struct Case {
    const char* inbound;   // keys of the listener
    const char* outbound;  // keys of our client
  } cases[] = {
      {", version: 1", ", version: 1"},
      {", version: 2", ", version: 2"},
      {", version: 3", ", version: 3"},
      {"", ", version: 4"},
      {", version: 5", ", version: 4"},  // version 5 frames as version 4
      {"", ", version: 4, reuse: true"},
      {", obfs-opts: {mode: http, host: cdn.test}", ", version: 4, obfs-opts: {mode: http, host: cdn.test}"},
      {", obfs-opts: {mode: tls, host: cdn.test}", ", version: 4, obfs-opts: {mode: tls, host: cdn.test}"},
  };
  for (const Case& c : cases) {
    const int port = Listen(c.inbound);
    EXPECT_EQ(Fetch(Outbound(port, c.outbound), "/snell"), "origin:/snell") << c.inbound << " / " << c.outbound;
  }
}

TEST_F(SnellInboundTest, ReuseServesRequestsOneAfterAnotherOnOneConnection) {
  const int port = Listen("");
  // Kept for all three requests, because the pool of idle connections belongs to this outbound; a
  // new one for each path could reuse nothing.
  auto proxy = OutboundOf<outbound::SnellOption>(Outbound(port, ", version: 4, reuse: true"), &outbound::NewSnell);
  ASSERT_TRUE(proxy);
  // Taken first so that only this test's connections are counted at the end.
  const int before = origin_.Connections();
  for (const char* path : {"/first", "/second", "/third"}) {
    EXPECT_EQ(Run(FetchThrough(proxy, origin_.Port(), path, true)), std::string("origin:") + path);
    // Each response ended with the empty chunk, so the connection goes back to the pool.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (proxy->IdleCount() == 0 && Clock::now() < deadline) std::this_thread::yield();
    // Staying at one is the sign of reuse: had the second request dialled anew, the first
    // connection would still be idle and the count would become 2.
    EXPECT_EQ(proxy->IdleCount(), 1u) << path;
  }
  // The server opens a connection to the origin for each request, even though the client's
  // connection to the server is shared.
  EXPECT_EQ(origin_.Connections() - before, 3);
}

// The wrong key is tried with versions 4 and 2, then the right one on the same port, to show that
// failed clients do not stop the listener.
TEST_F(SnellInboundTest, AnotherKeyGetsNothingThroughAndTheListenerKeepsServing) {
  const int port = Listen("");
  EXPECT_NE(Fetch(Outbound(port, ", version: 4", "other-key"), "/wrong"), "origin:/wrong");
  EXPECT_NE(Fetch(Outbound(port, ", version: 2", "other-key"), "/wrong"), "origin:/wrong");
  EXPECT_EQ(Fetch(Outbound(port, ", version: 4"), "/right"), "origin:/right");
}

TEST_F(SnellInboundTest, UDPReachesTheEchoServer) {
  UDPEcho echo(rig_.Executor());
  for (const char* version : {"3", "4"}) {
    const int port = Listen(fmt::format(", version: {}", version));
    // The listener has UDP on by default, while the client's entry asks for it with `udp: true`.
    auto proxy = OutboundOf<outbound::SnellOption>(Outbound(port, fmt::format(", version: {}, udp: true", version)),
                                                   &outbound::NewSnell);
    ASSERT_TRUE(proxy);
    auto reply = Run(EchoThrough(proxy, echo.Port(), {"one", "two"}));
    const std::string from = fmt::format("127.0.0.1:{}", echo.Port());
    EXPECT_EQ(reply, "one@" + from + " two@" + from + " ") << "version " << version;
  }
}

// Raw requests over the version 4 stream: what comes back before the server closes.
struct RawAnswer {
  // May also hold `|end|`, which Exchange inserts where a zero chunk arrived; it is not sent by
  // the server.
  std::string bytes;  // the decrypted answer
  // Stays false when the dial fails or the read deadline passes, which tells a server that hangs
  // from one that closes.
  bool closed = false;
};

// Sends `request`, gathers the answer until reading fails, and sends `then` once, when the first
// answer has ended. Both strings are taken by value so that the coroutine owns them while it is
// suspended.
netio::Task<RawAnswer> Exchange(int port, std::string request, std::string then = {}) {
  RawAnswer out;
  auto tcp = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", fmt::format("127.0.0.1:{}", port)));
  if (!tcp) co_return out;
  const std::string_view psk = "sn-key";
  // The key has to equal the psk in Listen, and version 4 the listener's default, or the answer
  // could not be decrypted.
  auto stream = zelk::snell::NewStream(*tcp, std::as_bytes(std::span(psk)), 4);
  (void)co_await stream->Write(std::as_bytes(std::span(request)));
  (void)stream->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  std::array<std::byte, 512> b;
  // With nothing to send afterwards this starts true, so the first zero chunk ends the loop.
  bool sent_then = then.empty();
  for (;;) {
    auto n = co_await stream->Read(b);
    if (!n) {
      // The empty chunk ends a reused response; the connection then serves `then`.
      if (!sent_then && n.error().Message() == "zero chunk") {
        // Marks the border between the first answer and the one to `then`.
        out.bytes += "|end|";
        (void)co_await stream->Write(std::as_bytes(std::span(then)));
        sent_then = true;
        continue;
      }
      // End of stream, a closed connection and a reset all count as the server closing; a passed
      // deadline does not.
      out.closed = n.error().Kind() == ErrorKind::kEof || n.error().Is(ErrorKind::kClosed) ||
                   n.error().Message().find("reset") != std::string::npos;
      if (n.error().Message() == "zero chunk") out.bytes += "|end|";
      break;
    }
    out.bytes.append(reinterpret_cast<const char*>(b.data()), *n);
    // Searches all bytes gathered so far, so the message is found even when it is split over two
    // reads. sent_then keeps later reads from sending `then` again.
    if (!sent_then && out.bytes.find("Remote EOF") != std::string::npos) {
      (void)co_await stream->Write(std::as_bytes(std::span(then)));
      sent_then = true;
    }
  }
  (void)stream->Close();
  co_return out;
}

TEST_F(SnellInboundTest, RawRequestsGetTheProtocolsAnswers) {
  const int port = Listen(", udp: false");
  const int refused = zelk::testing::FreeLoopbackPort();  // nothing listens there
  // The length is given because the string holds a zero byte; built from the literal alone it
  // would stop after the first byte.
  const std::string ping("\x01\x00", 2);
  struct Case {
    const char* name;
    std::string request;
    std::string then;
    std::string answer;
  } cases[] = {
      {"ping", ping, {}, "\x01"},
      {"udp while off", std::string("\x01\x06\x00", 3), {}, ""},
      {"unknown command", std::string("\x01\x07\x00", 3), {}, ""},
      {"wrong version", std::string("\x02\x01\x00", 3), {}, ""},
      {"empty host", std::string("\x01\x01\x00\x00\x00\x50", 6), {}, ""},
      // A refused destination: the error answer, and a reused connection still reads requests.
      {"refused",
       std::string("\x01\x01\x00\x09", 4) + "127.0.0.1" + char(refused >> 8) + char(refused & 0xFF),
       {},
       std::string("\x02\x65\x0a", 3) + "Remote EOF"},
      {"refused with reuse",
       std::string("\x01\x05\x00\x09", 4) + "127.0.0.1" + char(refused >> 8) + char(refused & 0xFF), ping,
       std::string("\x02\x65\x0a", 3) + "Remote EOF\x01"},
  };
  for (const Case& c : cases) {
    auto got = Run(Exchange(port, c.request, c.then));
    // An empty expected answer means the server closes without sending anything, not even an
    // error.
    EXPECT_EQ(got.bytes, c.answer) << c.name;
    // Needed beside the comparison above: a server that kept silent and open would also give empty
    // bytes.
    EXPECT_TRUE(got.closed) << c.name;
  }
  // The listener serves on.
  EXPECT_EQ(Fetch(Outbound(port, ", version: 4"), "/after"), "origin:/after");
}

// These settings pass parsing and are refused while the inbound is set up, so the errors are read
// from the log. The last layer case switches on two layers, each of which is allowed alone.
TEST_F(SnellInboundTest, RefusedSettings) {
  struct Case {
    const char* keys;
    const char* error;
  } cases[] = {
      {", obfs-opts: {mode: quic, host: h}", "snell inbound obfs mode error: quic"},
      {", shadow-tls: {enable: true, version: 3}", "shadow-tls: at least one user is required"},
      {", shadow-tls: {enable: true}, jls-config: {enable: true}",
       "security modes are mutually exclusive: shadow-tls, jls"},
  };
  for (const Case& c : cases) {
    const int port = zelk::testing::FreeLoopbackPort();
    auto lines = LogLinesOf([&] {
      Apply(fmt::format("listeners: [{{name: sn, type: snell, listen: 127.0.0.1, port: {}, psk: k{}}}]", port, c.keys));
    });
    const std::string want = std::string("Listener sn listen err: ") + c.error;
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l == want; })) << c.keys;
  }
  // The key is present but empty, which gets past parsing and is refused at listening.
  auto lines = LogLinesOf([&] { Apply("listeners: [{name: sn, type: snell, listen: 127.0.0.1, psk: ''}]"); });
  EXPECT_TRUE(std::ranges::any_of(
      lines, [](const std::string& l) { return l == "Listener sn listen err: snell inbound requires psk"; }));
}

}  // namespace
}  // namespace zelk::listener::typed
