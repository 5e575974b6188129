// The MASQUE entry as the proxy factory builds it: its checks in order, the modes the network
// key selects, the settled stack, QUIC and TLS values, and that nothing is dialled until used.
#include "kernel/adapter/outbound/masque/masque.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "kernel/adapter/parser.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

// EVP_EncodeBlock writes four characters for every three bytes begun and then a NUL, which the
// extra byte in the buffer is for. Its return value leaves the NUL out, so the resize cuts it off:
// 10 bytes of DER get a buffer of 17 and give a string of 16.
std::string Base64(const std::vector<unsigned char>& der) {
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_PKEY_Q_keygen is variadic and reads its last argument by key type: a curve name for EC, a
// size_t bit count for RSA, nothing for ED25519. The count is spelled size_t{2048} because a plain
// int would be passed with the wrong width. The caller owns the key returned.
EVP_PKEY* NewKey(const char* type) {
  if (std::string_view(type) == "EC") return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (std::string_view(type) == "RSA") return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  return EVP_PKEY_Q_keygen(nullptr, nullptr, type);
}

// Base64 of the SEC 1 private key and of the SubjectPublicKeyInfo.
std::pair<std::string, std::string> Keys(const char* type = "EC") {
  EVP_PKEY* k = NewKey(type);
  // Each i2d function is called twice: with a null pointer it only returns the length, and the
  // second call writes the bytes.
  std::vector<unsigned char> priv(static_cast<size_t>(i2d_PrivateKey(k, nullptr)));
  unsigned char* p = priv.data();
  i2d_PrivateKey(k, &p);
  std::vector<unsigned char> pub(static_cast<size_t>(i2d_PUBKEY(k, nullptr)));
  // The write moved p past the end of priv, so it has to be pointed at the new buffer before the
  // next one.
  p = pub.data();
  i2d_PUBKEY(k, &p);
  EVP_PKEY_free(k);
  return {Base64(priv), Base64(pub)};
}

// An option that NewMasque accepts, for the tests to change one field at a time. The key pair is
// generated once per process, so every call returns the same matching halves and no test pays for
// a new one.
MasqueOption MasqueTestOption() {
  static const auto keys = Keys();
  MasqueOption o;
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.PrivateKey = keys.first;
  o.PublicKey = keys.second;
  o.Ip = "172.16.0.2";
  return o;
}

TEST(MasqueOption, ConstructionErrorsInOrder) {
  // Well-formed keys of the wrong kind. Their public halves parse and fail only at the ECDSA
  // check, while the RSA private half already fails to parse.
  const auto rsa = Keys("RSA"), ed = Keys("ED25519");
  struct Case {
    std::function<void(MasqueOption&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](MasqueOption& o) {
         // Two faults in one option: the key would not decode either, so getting the time-out
         // message shows that the time-out is checked first.
         o.HandshakeTimeout = -1;
         o.PrivateKey = "%";
       },
       "masque handshake timeout must be non-negative"},
      {[](MasqueOption& o) {
         // The same trick for the stack mode, which also has to be reported ahead of the broken
         // key.
         o.IPStack.Mode = "lwip";
         o.PrivateKey = "%";
       },
       "invalid IP stack mode \"lwip\"; expected auto, gvisor, or mips"},
      {[](MasqueOption& o) { o.PrivateKey = "%%%"; }, "failed to decode private key: "},
      {[](MasqueOption& o) { o.PrivateKey = "AAAA"; }, "failed to parse private key: "},
      {[](MasqueOption& o) { o.PublicKey = "%%%"; }, "failed to decode public key: "},
      {[](MasqueOption& o) { o.PublicKey = "AAAA"; }, "failed to parse public key: "},
      {[rsa](MasqueOption& o) { o.PublicKey = rsa.second; }, "failed to assert public key as ECDSA"},
      {[ed](MasqueOption& o) { o.PublicKey = ed.second; }, "failed to assert public key as ECDSA"},
      {[rsa](MasqueOption& o) { o.PrivateKey = rsa.first; }, "failed to parse private key: "},
      {[](MasqueOption& o) { o.Ip = "300.1.1.1"; }, "ip address parse error: invalid prefix \"300.1.1.1/32\""},
      {[](MasqueOption& o) { o.Ip = "10.0.0.1/33"; }, "ip address parse error: invalid prefix \"10.0.0.1/33\""},
      {[](MasqueOption& o) { o.Ipv6 = "10.0.0.1"; }, "ipv6 address parse error: invalid prefix \"10.0.0.1/128\""},
      {[](MasqueOption& o) { o.Ip.clear(); }, "missing local address"},
      {[](MasqueOption& o) { o.MTU = 500; }, "MTU 500 is below 576, the smallest the IP stack takes"},
      {[](MasqueOption& o) {
         // HTTP/2 mode still needs a local address; the mode that does without one is h3-l4proxy,
         // tried in the next test.
         o.Ip.clear();
         o.Network = "h2";
       },
       "missing local address"},
  };
  for (const auto& c : cases) {
    auto o = MasqueTestOption();
    c.edit(o);
    auto m = NewMasque(o);
    ASSERT_FALSE(m) << c.error;
    // Only the start of the message is compared, because entries ending in ": " are followed by a
    // detail this table doesn't fix. Text after a complete-looking entry would go unnoticed too.
    EXPECT_EQ(m.error().Message().substr(0, c.error.size()), c.error);
  }
}

TEST(MasqueOption, ModesAndSettledValues) {
  struct Case {
    std::string network;
    bool l4, h2;
    std::vector<std::string> alpn;
  };
  // The network key is matched with its case: "H2" ends up in the same HTTP/3 mode as an empty
  // value, and only "h2" switches to HTTP/2.
  for (const auto& c : std::vector<Case>{{"", false, false, {"h3"}},
                                         {"h3", false, false, {"h3"}},
                                         {"H2", false, false, {"h3"}},
                                         {"h2", false, true, {"h2"}},
                                         {"h3-l4proxy", true, false, {"h3"}}}) {
    SCOPED_TRACE(c.network);
    auto o = MasqueTestOption();
    o.Network = c.network;
    if (c.l4) o.Ip.clear();  // the layer-4 mode needs no local address
    // UDP is asked for in every mode, so the false that SupportUDP gives for h3-l4proxy comes from
    // the mode and not from the option.
    o.UDP = true;
    auto m = NewMasque(o);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->L4Mode(), c.l4);
    EXPECT_EQ((*m)->H2Mode(), c.h2);
    EXPECT_EQ((*m)->TLS().NextProtos, c.alpn);
    EXPECT_EQ((*m)->SupportUDP(), !c.l4);
    // The option sets no MTU here, so 1280 is the settled default. The layer-4 mode reports 0.
    EXPECT_EQ((*m)->StackMTU(), c.l4 ? 0u : 1280u);
    EXPECT_EQ((*m)->QuicSettings().initial_packet_size, 1242u);
    // Pings keep an idle tunnel: they go out well within the idle time-out.
    EXPECT_GT((*m)->QuicSettings().keep_alive.count(), 0);
    // Two ping intervals must fit in one idle time-out, so a single lost ping doesn't end the
    // tunnel: pings every 30 s would need a time-out of at least 60 s.
    EXPECT_LE((*m)->QuicSettings().keep_alive * 2, (*m)->QuicSettings().idle_timeout);
    EXPECT_LE((*m)->QuicSettings().keep_alive, std::chrono::seconds(30));
    EXPECT_GT((*m)->QuicSettings().max_datagram_frame_size, 0u);
    // MasqueTestOption sets no SNI, and the server address stands in for it.
    EXPECT_EQ((*m)->TLS().ServerName, "127.0.0.1");
    EXPECT_FALSE((*m)->Running());
    EXPECT_EQ((*m)->Tunnels(), 0);
    if (c.l4) {
      // The call is a coroutine, so it needs a task to run in, and CO_ASSERT_FALSE in place of
      // ASSERT_FALSE, whose plain return doesn't compile inside a coroutine.
      zelk::testing::RunTask([&]() -> netio::Task<void> {
        auto pc = co_await (*m)->ListenPacketContext(Context::Background(), std::make_shared<api::Metadata>());
        CO_ASSERT_FALSE(pc.has_value());
        EXPECT_EQ(pc.error().Message(), "masque L4 proxy mode is not supported for UDP");
      });
    }
    (void)(*m)->Close();
  }
}

TEST(MasqueOption, PrefixesAddressesAndDefaults) {
  auto o = MasqueTestOption();
  o.Ip = "192.0.2.10";
  o.Ipv6 = "2001:db8::10";
  auto p = o.Prefixes();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0].addr.to_string(), "192.0.2.10");
  // An address written without a length gets the full one of its family, 32 or 128, and the IPv4
  // prefix comes before the IPv6 one.
  EXPECT_EQ((*p)[0].bits, 32);
  EXPECT_EQ((*p)[1].addr.to_string(), "2001:db8::10");
  EXPECT_EQ((*p)[1].bits, 128);
  o.Ip = "10.1.0.5/16";
  o.Ipv6.clear();
  p = o.Prefixes();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0].bits, 16);
  EXPECT_EQ((*p)[0].addr.to_string(), "10.1.0.5");

  o = MasqueTestOption();
  o.Server = "2001:db8::1";
  o.MTU = 1400;
  o.SNI = "masque.example.test";
  auto m = NewMasque(o);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ((*m)->StackMTU(), 1400u);
  EXPECT_EQ((*m)->TLS().ServerName, "masque.example.test");
  // The URI is built from the server and port even though an SNI is set, with the IPv6 literal in
  // brackets as in Addr.
  EXPECT_EQ((*m)->TunnelURI(), "https://[2001:db8::1]:443/.well-known/masque/ip/*/*/");
  EXPECT_TRUE((*m)->TLS().VerifyConnection != nullptr);
  EXPECT_TRUE((*m)->TLS().GetClientCertificate != nullptr);
  // Without remote-dns-resolve the dns list makes no resolver of its own.
  o.Dns = {"udp://10.0.0.1:53"};
  m = NewMasque(o);
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->HasOwnResolver());
  o.SkipCertVerify = true;
  m = NewMasque(o);
  ASSERT_TRUE(m);
  // The hook asserted above to be set is left out once SkipCertVerify is on.
  EXPECT_TRUE((*m)->TLS().VerifyConnection == nullptr);
}

TEST(MasqueOption, TheFactoryBuildsTheEntry) {
  const auto keys = Keys();
  structure::Map entry{{"type", "masque"},
                       {"name", "m"},
                       {"server", "127.0.0.1"},
                       {"port", 443},
                       {"private-key", keys.first},
                       {"public-key", keys.second},
                       {"ip", "172.16.0.2"},
                       {"network", "h2"},
                       {"udp", true}};
  auto p = adapter::ParseProxy(entry);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), api::AdapterType::Masque);
  EXPECT_TRUE((*p)->SupportUDP());
  auto missing = adapter::ParseProxy(structure::Map{{"type", "masque"}, {"name", "m"}});
  ASSERT_FALSE(missing);
  // The decoder names every absent required key at once, in alphabetical order. The ip key isn't
  // among them: its absence is found later, by the "missing local address" check of NewMasque.
  EXPECT_EQ(missing.error().Message(), "'' has unset fields: port, private-key, public-key, server");
}

}  // namespace
}  // namespace zelk::outbound
