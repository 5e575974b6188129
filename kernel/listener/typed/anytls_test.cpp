// The typed AnyTLS inbound with our AnyTLS outbound as its client (no AnyTLS client is
// packaged): streams of reused sessions and UDP over UDP-over-TCP reach the origin and come
// back, the listener's padding scheme replaces the client's, a wrong password gets nothing
// through; the settings the server refuses.
#include <thread>

#include "kernel/adapter/outbound/anytls/anytls.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/outbound_fetch.h"
#include "kernel/transport/anytls/client.h"

namespace zelk::listener::typed {
namespace {

// Compared byte for byte with the scheme the client ends up holding, so it has no trailing
// newline.
constexpr std::string_view kScheme = "stop=3\n0=10-20\n1=200-300\n2=50-60,c,100-200";

// Fixture that pairs a listener applied from YAML with an outbound pointed at its port. Tests call
// Listen first, because Outbound needs the port it returns.
class AnyTLSInboundTest : public TypedInboundTest {
 protected:
  // Starts the entry with a freshly generated certificate and returns its port. The text in keys
  // lands between the users and certificate lines, so it must be whole YAML lines indented by four
  // spaces and ending in a newline, or be empty. The PEM blocks are indented by six to sit inside
  // their block scalars.
  int Listen(const std::string& keys) {
    auto pair = ca::NewRandomTLSKeyPair("p256");
    EXPECT_TRUE(pair);
    const int port = zelk::testing::FreeLoopbackPort();
    Apply(
        fmt::format("listeners:\n  - name: at\n    type: anytls\n    listen: 127.0.0.1\n    port: {}\n"
                    "    users: {{alice: right-pass, bob: right-pass}}\n{}"
                    "    certificate: |\n{}    private-key: |\n{}",
                    port, keys, Indented(pair->CertPEM, 6), Indented(pair->KeyPEM, 6)));
    // A non-empty address shows that the entry was really opened; without this check a failed
    // listen would surface later as a puzzling fetch error.
    EXPECT_FALSE(AddressOf("at").empty());
    return port;
  }
  // The text in keys is appended inside a YAML flow map, so a non-empty value starts with a comma,
  // as in ", udp: true". Certificate checks are skipped because the listener's pair was generated
  // for the test and no known authority signed it.
  std::shared_ptr<outbound::AnyTLS> Outbound(int port, const std::string& password, const std::string& keys = {}) {
    return OutboundOf<outbound::AnyTLSOption>(
        fmt::format("{{name: o, type: anytls, server: 127.0.0.1, port: {}, password: {}, skip-cert-verify: true, "
                    "sni: inbound.test{}}}",
                    port, password, keys),
        &outbound::NewAnyTLS);
  }
  template <class T>
  T Run(netio::Task<T> task) {
    return RunOn(rig_, std::move(task));
  }
};

TEST_F(AnyTLSInboundTest, StreamsOfReusedSessionsReachTheOrigin) {
  // The "|-" block style drops the final newline, which keeps the parsed scheme equal to kScheme.
  const int port = Listen("    padding-scheme: |-\n" + Indented(std::string(kScheme), 6));
  auto proxy = Outbound(port, "right-pass");
  ASSERT_TRUE(proxy);
  // Each fetch finishes before the next one starts, which gives the client the chance to reuse the
  // session.
  for (const char* path : {"/one", "/two", "/three"}) {
    EXPECT_EQ(Run(FetchThrough(proxy, origin_.Port(), path)), std::string("origin:") + path);
  }
  // The three requests took one session, which the client keeps for the next.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (proxy->Client().Pool().IdleCount() != 1 && Clock::now() < deadline) std::this_thread::yield();
  // The wait above also ends on its ten-second deadline, so the count has to be checked again
  // here.
  EXPECT_EQ(proxy->Client().Pool().IdleCount(), 1u);
  // The outbound was configured without a scheme, so equality means that the client took over the
  // listener's.
  EXPECT_EQ(proxy->Client().Padding()->Load()->RawScheme, kScheme);
  (void)proxy->Close();
}

TEST_F(AnyTLSInboundTest, AWrongPasswordGetsNothingThroughAndTheListenerKeepsServing) {
  const int port = Listen("");
  auto wrong = Outbound(port, "wrong-pass");
  ASSERT_TRUE(wrong);
  // Only the absence of the origin's answer is checked, so the test doesn't depend on how the
  // refusal shows up at the client.
  EXPECT_NE(Run(FetchThrough(wrong, origin_.Port(), "/wrong")), "origin:/wrong");
  auto right = Outbound(port, "right-pass", ", disable-reuse: true");
  ASSERT_TRUE(right);
  EXPECT_EQ(Run(FetchThrough(right, origin_.Port(), "/right")), "origin:/right");
  // With disable-reuse the finished session isn't kept, in contrast to the single idle session of
  // the reuse test.
  EXPECT_EQ(right->Client().Pool().IdleCount(), 0u);
}

TEST_F(AnyTLSInboundTest, UDPOverTCPReachesTheEchoServer) {
  UDPEcho echo(rig_.Executor());
  const int port = Listen("");
  auto proxy = Outbound(port, "right-pass", ", udp: true");
  ASSERT_TRUE(proxy);
  auto reply = Run(EchoThrough(proxy, echo.Port(), {"first", "second"}));
  const std::string from = fmt::format("127.0.0.1:{}", echo.Port());
  EXPECT_EQ(reply, "first@" + from + " second@" + from + " ");
}

TEST_F(AnyTLSInboundTest, RefusedSettings) {
  struct Case {
    const char* keys;
    const char* error;
  } cases[] = {
      {"allow-insecure: false",
       "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config"},
      {"allow-insecure: true, padding-scheme: '1=10-20'", "incorrect padding scheme format"},
      {"shadow-tls: {enable: true}", "shadow-tls: unknown protocol version: 0"},
      {"client-auth-type: require-and-verify, allow-insecure: true", "client-auth requires certificate"},
  };
  for (const Case& c : cases) {
    const int port = zelk::testing::FreeLoopbackPort();
    // A refused entry is observed through the log, and the whole line has to match, not just the
    // error's text.
    auto lines = LogLinesOf([&] {
      Apply(fmt::format("listeners: [{{name: at, type: anytls, listen: 127.0.0.1, port: {}, users: {{a: b}}, {}}}]",
                        port, c.keys));
    });
    const std::string want = std::string("Listener at listen err: ") + c.error;
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l == want; })) << c.keys;
  }
  // The same name can still be opened after the refusals. With no port given, the entry listens on
  // a port chosen by the system, and it needs no users.
  Apply("listeners: [{name: at, type: anytls, listen: 127.0.0.1, allow-insecure: true}]");
  EXPECT_FALSE(AddressOf("at").empty());
}

}  // namespace
}  // namespace zelk::listener::typed
