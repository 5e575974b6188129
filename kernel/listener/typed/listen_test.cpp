// Typed inbounds from a configuration document, patched into the registry and used by curl.
#include "kernel/component/auth/auth.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

// Opens five kinds of local inbound from one document and sends a request through each. The
// kernel-wide user is installed before Apply because entries h and k, which have no users key,
// depend on it, while s and m bring their own lists.
TEST_F(TypedInboundTest, CurlThroughEveryLocalKind) {
  const int socksPort = zelk::testing::FreeLoopbackPort();
  const int socksPort2 = zelk::testing::FreeLoopbackPort();
  zelk::listener::auth::Default()->SetAuthenticator(zelk::auth::NewAuthenticator({{"kernel", "wide"}}));
  auto lines = LogLinesOf([&] {
    // Doubled braces are fmt escapes for single ones, so only three placeholders are filled: the
    // two SOCKS ports and the origin's port. Entries without a port key let the system pick one,
    // so their addresses have to be read back with AddressOf.
    Apply(fmt::format(R"(
listeners:
  - {{name: h, type: http, listen: 127.0.0.1}}
  - {{name: s, type: socks, listen: 127.0.0.1, port: "{},{}", users: [{{username: alice, password: secret}}]}}
  - {{name: m, type: mixed, listen: 127.0.0.1, users: []}}
  - {{name: k, type: mixed, listen: 127.0.0.1}}
  - {{name: f, type: tunnel, listen: 127.0.0.1, network: [tcp, udp, TCP], target: 127.0.0.1:{}}}
)",
                      socksPort, socksPort2, origin_.Port()));
  });
  ASSERT_EQ(listener::InboundListeners().size(), 5u);
  // Network names are matched by case: the third item "TCP" is logged and passed over, and the
  // entry still opens with tcp and udp.
  EXPECT_TRUE(
      std::ranges::any_of(lines, [](const std::string& l) { return l == "unknown network type: TCP, passed"; }));
  EXPECT_TRUE(std::ranges::any_of(
      lines, [](const std::string& l) { return l.starts_with("SOCKS[s] proxy listening at: 127.0.0.1:"); }));
  const std::string socks = AddressOf("s");
  // An entry with a port list reports one address per port, joined by commas in the order of the
  // list.
  EXPECT_EQ(socks, fmt::format("127.0.0.1:{},127.0.0.1:{}", socksPort, socksPort2));
  EXPECT_TRUE(AddressOf("f").starts_with("tcp://127.0.0.1:")) << AddressOf("f");
  EXPECT_NE(AddressOf("f").find(",udp://127.0.0.1:"), std::string::npos) << AddressOf("f");

  struct Case {
    std::string args, want;
  } cases[] = {
      {"-x http://" + AddressOf("h") + " --proxy-user kernel:wide " + URL("/h"), "origin:/h"},
      {fmt::format("-x socks5h://127.0.0.1:{} --proxy-user alice:secret {}", socksPort, URL("/s0")), "origin:/s0"},
      {fmt::format("-x socks5://127.0.0.1:{} --proxy-user alice:secret {}", socksPort2, URL("/s1")), "origin:/s1"},
      // An empty user list asks nobody, even with kernel-wide users set.
      {"-x http://" + AddressOf("m") + " " + URL("/m"), "origin:/m"},
      {"-x socks5://" + AddressOf("m") + " " + URL("/m5"), "origin:/m5"},
      // Without a users key the kernel-wide users apply.
      {"-x http://" + AddressOf("k") + " --proxy-user kernel:wide " + URL("/k"), "origin:/k"},
      {"http://" + AddressOf("f").substr(6, AddressOf("f").find(',') - 6) + "/f", "origin:/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(Curl(c.args).out, c.want) << c.args;

  // Entry s has a user of its own, so a SOCKS client that offers no credentials is turned away.
  // That shows only as a nonzero curl exit status, since SOCKS has no HTTP reply to inspect.
  auto refused = Curl(fmt::format("-x socks5://127.0.0.1:{} {}", socksPort, URL("/no")));
  EXPECT_NE(refused.status, 0) << refused.out;
  // An HTTP proxy does answer a client without credentials. The body goes to /dev/null and -w
  // prints the status code, so the output is exactly "407".
  auto kernelRefused = Curl("-x http://" + AddressOf("k") + " -o /dev/null -w %{http_code} " + URL("/k"));
  EXPECT_EQ(kernelRefused.out, "407");
}

TEST_F(TypedInboundTest, RegistryKeepsEqualReplacesChangedDropsMissing) {
  // The port is fixed rather than picked by the system, because the later steps need a new entry
  // to collide with the one already holding it.
  const int port = zelk::testing::FreeLoopbackPort();
  const std::string first = fmt::format(
      "listeners: [{{name: a, type: socks, listen: 127.0.0.1, port: {}}}, "
      "{{name: b, type: http, listen: 127.0.0.1}}]",
      port);
  Apply(first);
  // This copy of the registry's entries is compared with later ones: an equal value means the same
  // inbound object was kept, not an equivalent one reopened.
  auto running = listener::InboundListeners();
  ASSERT_EQ(running.size(), 2u);
  auto lines = LogLinesOf([&] { Apply(first); });  // equal records: nothing opened, nothing closed
  auto again = listener::InboundListeners();
  EXPECT_EQ(again.at("a"), running.at("a"));
  EXPECT_EQ(again.at("b"), running.at("b"));
  for (const auto& line : lines) EXPECT_EQ(line.find("listening at"), std::string::npos) << line;

  // The same port under a new name: opened before the old name is closed, so it fails once.
  lines = LogLinesOf([&] {
    // Entry c asks for the port that a still holds, so its bind fails. In the same step a is
    // dropped because the document no longer names it, and b is replaced because its rule changed;
    // b has no fixed port, so its old and new listeners do not collide.
    Apply(
        fmt::format("listeners: [{{name: c, type: socks, listen: 127.0.0.1, port: {}}}, "
                    "{{name: b, type: http, listen: 127.0.0.1, rule: other}}]",
                    port));
  });
  EXPECT_TRUE(
      std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("Listener c listen err: "); }));
  auto now = listener::InboundListeners();
  // Only b is left: a was dropped and the failed c was not registered.
  EXPECT_EQ(now.size(), 1u);
  ASSERT_TRUE(now.contains("b"));
  EXPECT_NE(now.at("b"), running.at("b"));  // a changed rule replaces it
  // Exit status 7 is curl's "failed to connect", which tells a closed port from a proxy that
  // refused the request.
  EXPECT_EQ(Curl(fmt::format("-x socks5://127.0.0.1:{} {}", port, URL("/gone"))).status, 7);  // nothing listens
  // The same entry c opens now, since the previous Apply released the port when it closed a.
  Apply(fmt::format("listeners: [{{name: c, type: socks, listen: 127.0.0.1, port: {}}}]", port));
  EXPECT_EQ(Curl(fmt::format("-x socks5://127.0.0.1:{} {}", port, URL("/c"))).out, "origin:/c");
}

TEST_F(TypedInboundTest, TLSOnLocalListeners) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair) << pair.error().Message();
  // The PEM text is indented by six spaces, deeper than its keys at four, so YAML reads it as the
  // block scalar begun by the bar. The fragment ends in a newline and can be appended to any
  // entry.
  const std::string tls =
      "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  Apply("listeners:\n  - name: ht\n    type: http\n    listen: 127.0.0.1\n" + tls +
        "  - name: mt\n    type: mixed\n    listen: 127.0.0.1\n    users: [{username: u, password: p}]\n" + tls);
  ASSERT_EQ(listener::InboundListeners().size(), 2u);
  // The generated certificate is not one curl can verify, so --proxy-insecure turns off the check
  // for the proxy connection only.
  EXPECT_EQ(Curl("--proxy-insecure -x https://" + AddressOf("ht") + " " + URL("/t")).out, "origin:/t");
  EXPECT_EQ(Curl("--proxy-insecure -x https://" + AddressOf("mt") + " --proxy-user u:p " + URL("/mt")).out,
            "origin:/mt");
  // Without TLS the listener answers nothing a plain client can use.
  EXPECT_NE(Curl("-x http://" + AddressOf("ht") + " " + URL("/plain")).out, "origin:/plain");
  // The echo gives s_client a short input that then ends, so it can finish after the handshake,
  // and timeout bounds a handshake that hangs. Its error output is merged in because popen reads
  // standard output only.
  std::string cmd = "echo | timeout 5 openssl s_client -connect " + AddressOf("ht") + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  // fread returns 0 at end of output, which ends the loop. Each chunk is appended with its length
  // because the buffer is not null-terminated.
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
}

TEST_F(TypedInboundTest, SecurityLayerRefusals) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  const std::string cert =
      "    certificate: |\n" + Indented(pair->CertPEM, 6) + "    private-key: |\n" + Indented(pair->KeyPEM, 6);
  // The flow mapping is left open after "private-key: ", so each use must append a key and the
  // closing brace.
  const std::string reality =
      "    reality-config: {dest: '127.0.0.1:1', server-names: [a], short-id: ['0123'], private-key: ";
  // The fragments differ from a good entry in one respect each. For example "AAAA" is valid base64
  // but yields only 3 bytes, too short for a key, and the long short-id has 17 hex digits where 16
  // is the limit.
  struct Case {
    std::string extra, error;
  } cases[] = {
      {cert + reality + "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n", "certificate is unavailable in reality"},
      {"    client-auth-type: request\n" + reality + "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n",
       "client-auth is unavailable in reality"},
      {reality + "'***'}\n", "decode private key: "},
      {reality + "AAAA}\n", "invalid private key"},
      {"    reality-config: {dest: '127.0.0.1:1', server-names: [a], short-id: ['01234567890123456'], private-key: "
       "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n",
       "invalid short_id[0]: 01234567890123456"},
      {cert + "    client-auth-type: require-any\n", "client-auth is unavailable in this kernel's TLS server"},
      {"    certificate: nope\n    private-key: nope\n", "parse certificate failed"},
  };
  for (const auto& c : cases) {
    auto lines =
        LogLinesOf([&] { Apply("listeners:\n  - name: x\n    type: mixed\n    listen: 127.0.0.1\n" + c.extra); });
    // Matching by prefix lets a case give just the fixed start of a message, such as "decode
    // private key: ", and leave out the decoder's own detail.
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with("Listener x listen err: " + c.error);
    })) << c.error;
    // A refused entry must leave nothing in the registry, which also means that each case starts
    // from an empty one.
    EXPECT_TRUE(listener::InboundListeners().empty());
  }
  // A REALITY listener with a good key serves; an unauthenticated client is sent to dest.
  Apply("listeners:\n  - name: r\n    type: http\n    listen: 127.0.0.1\n" + reality +
        "yF4C2bLqw4SxkTMMSAzEjLPNdiZJ1UQyFJ7FRVVWvHc}\n");
  // A non-empty address shows that the entry opened and was registered; a missing name gives an
  // empty string.
  EXPECT_FALSE(AddressOf("r").empty());
}

TEST_F(TypedInboundTest, TransparentKindsOpenEveryPort) {
  const int port = zelk::testing::FreeLoopbackPort();
  const int port2 = zelk::testing::FreeLoopbackPort();
  // A slash separates ports just as a comma does, so this entry opens two listeners.
  Apply(fmt::format("listeners: [{{name: r, type: redir, listen: 127.0.0.1, port: '{}/{}', routing-mark: 5}}]", port,
                    port2));
  EXPECT_EQ(AddressOf("r"), fmt::format("127.0.0.1:{},127.0.0.1:{}", port, port2));
  // The redir checks above have already run by now; the skip leaves out only the tproxy part, with
  // root standing for the needed capability.
  if (::geteuid() != 0) GTEST_SKIP() << "TProxy sockets need CAP_NET_ADMIN";
  // A port of its own: the new entry opens before the dropped one closes.
  const int tproxyPort = zelk::testing::FreeLoopbackPort();
  Apply(fmt::format("listeners: [{{name: t, type: tproxy, listen: 127.0.0.1, port: {}}}]", tproxyPort));
  EXPECT_EQ(AddressOf("t"), fmt::format("127.0.0.1:{}", tproxyPort));
  // The second document does not name r, so it was closed and removed.
  EXPECT_EQ(AddressOf("r"), "");
}

}  // namespace
}  // namespace zelk::listener::typed
