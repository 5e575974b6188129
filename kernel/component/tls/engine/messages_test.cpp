/*
 * Checks the handshake codec by round trips and by feeding it damaged input. SampleHello supplies
 * one ClientHello that the layout, truncation and duplicate tests share; the other tests build
 * small messages by hand. Marshalled messages carry a four-byte header that the parsers do not
 * take, hence the repeated subspan(4).
 */
#include "kernel/component/tls/engine/messages.h"

#include <gtest/gtest.h>

namespace zelk::tls {
namespace {

// The sizes chosen here feed the offset sum in EveryTruncationIsRefused, so a change to the
// session id or the suites must be made there too.
ClientHello SampleHello() {
  ClientHello h;
  for (size_t i = 0; i < 32; i++) h.random[i] = static_cast<uint8_t>(i);
  h.session_id.assign(32, 0xab);
  h.cipher_suites = {GreaseValue(3), kAes128GcmSha256, kChaCha20Poly1305Sha256};
  // The two GREASE extensions use different indexes, 5 here and 9 below, because ParseClientHello
  // refuses a repeated type. One has an empty body and the other a single zero byte, so both
  // shapes are covered.
  h.extensions.push_back({GreaseValue(5), {}});
  h.extensions.push_back({kExtServerName, EncodeServerName("example.test")});
  h.extensions.push_back({kExtSupportedGroups, EncodeU16List({GreaseValue(1), kGroupX25519})});
  h.extensions.push_back({kExtALPN, *EncodeALPN({"h2", "http/1.1"})});
  h.extensions.push_back({kExtKeyShare, EncodeClientKeyShares({{kGroupX25519, Bytes(32, 7)}})});
  h.extensions.push_back({GreaseValue(9), {0}});
  return h;
}

TEST(Messages, ClientHelloKeepsItsLayoutByteForByte) {
  ClientHello h = SampleHello();
  auto wire = MarshalClientHello(h);
  ASSERT_TRUE(wire);
  ASSERT_EQ((*wire)[0], 1);
  auto back = ParseClientHello(ByteView(*wire).subspan(4));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->cipher_suites, h.cipher_suites);
  ASSERT_EQ(back->extensions.size(), h.extensions.size());
  for (size_t i = 0; i < h.extensions.size(); i++) {
    EXPECT_EQ(back->extensions[i].type, h.extensions[i].type);
    EXPECT_EQ(back->extensions[i].data, h.extensions[i].data);
  }
  // Marshalling the parsed copy again also covers the random, session id and compression methods,
  // which are not compared one by one above.
  EXPECT_EQ(*MarshalClientHello(*back), *wire);
  EXPECT_EQ(*DecodeServerName(FindExtension(back->extensions, kExtServerName)->data), "example.test");
  EXPECT_EQ(*DecodeALPN(FindExtension(back->extensions, kExtALPN)->data), (std::vector<std::string>{"h2", "http/1.1"}));
  auto shares = DecodeClientKeyShares(FindExtension(back->extensions, kExtKeyShare)->data);
  ASSERT_TRUE(shares);
  EXPECT_EQ((*shares)[0].group, kGroupX25519);

  auto sid = SessionIdSpan(*wire);
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->second, 32u);
  EXPECT_EQ((*wire)[sid->first], 0xab);
  // The byte just before the span is the session id's own length, which pins the offset exactly.
  EXPECT_EQ((*wire)[sid->first - 1], 32);
}

TEST(Messages, GreaseValues) {
  EXPECT_EQ(GreaseValue(0), 0x0a0a);
  EXPECT_EQ(GreaseValue(15), 0xfafa);
  for (unsigned i = 0; i < 16; i++) EXPECT_TRUE(IsGrease(GreaseValue(i)));
  // Both bytes end in the nibble a, but they differ from each other, and a GREASE value repeats
  // the same byte.
  EXPECT_FALSE(IsGrease(0x0a1a));
  EXPECT_FALSE(IsGrease(kGroupX25519));
}

TEST(Messages, EveryTruncationIsRefused) {
  auto wire = MarshalClientHello(SampleHello());
  ByteView body = ByteView(*wire).subspan(4);
  // The one accepted cut is at 77 bytes: version 2, random 32, session id 1 + 32, suites 2 + 6 and
  // compression 1 + 1. One byte more leaves half of the extensions length and is refused again.
  for (size_t n = 0; n < body.size(); n++) {
    // A cut right after the compression methods is a valid hello without extensions.
    if (n == 2 + 32 + 1 + 32 + 2 + 6 + 2) continue;
    EXPECT_FALSE(ParseClientHello(body.first(n))) << n;
  }
  Bytes longer(body.begin(), body.end());
  // One byte beyond the extension block must fail as well, since a ClientHello has to use up its
  // whole body.
  longer.push_back(0);
  EXPECT_FALSE(ParseClientHello(longer));
}

TEST(Messages, DuplicateExtensionsAreRefused) {
  ClientHello h = SampleHello();
  // The sample already holds a server_name. This one has a different host, which shows that the
  // type alone decides. Marshalling does not look for duplicates, so the bad message can be built
  // this way.
  h.extensions.push_back({kExtServerName, EncodeServerName("other.test")});
  auto wire = MarshalClientHello(h);
  EXPECT_FALSE(ParseClientHello(ByteView(*wire).subspan(4)));
}

TEST(Messages, ServerMessagesRoundTrip) {
  ServerHello sh;
  sh.random = kHelloRetryRandom;
  sh.cipher_suite = kAes256GcmSha384;
  // legacy_version keeps its TLS 1.2 default, so the TLS 1.3 result below can come only from this
  // extension.
  sh.extensions.push_back({kExtSupportedVersions, {0x03, 0x04}});
  auto wire = MarshalServerHello(sh);
  auto back = ParseServerHello(ByteView(*wire).subspan(4));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsHelloRetryRequest());
  EXPECT_EQ(back->SelectedVersion(), kVersionTLS13);

  CertificateMsg cert;
  cert.entries.push_back({Bytes{1, 2, 3}, {}});
  cert.entries.push_back({Bytes{4}, {{kExtStatusRequest, {9}}}});
  // The same message goes through both forms. Its second entry has one extension, which survives
  // in the TLS 1.3 form and is dropped in the older one.
  for (bool tls13 : {true, false}) {
    auto cw = MarshalCertificate(cert, tls13);
    auto cb = ParseCertificate(ByteView(*cw).subspan(4), tls13);
    ASSERT_TRUE(cb);
    ASSERT_EQ(cb->entries.size(), 2u);
    EXPECT_EQ(cb->entries[1].der, Bytes{4});
    EXPECT_EQ(cb->entries[1].extensions.size(), tls13 ? 1u : 0u);
  }

  NewSessionTicket t{.lifetime = 7200, .age_add = 1, .nonce = {0}, .ticket = {1, 2}, .extensions = {}};
  auto tw = MarshalNewSessionTicket(t);
  auto tb = ParseNewSessionTicket(ByteView(*tw).subspan(4));
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->ticket, (Bytes{1, 2}));

  ServerKeyExchange ske{.group = kGroupX25519, .public_key = Bytes(32, 1), .scheme = kSigEd25519, .signature = {5}};
  auto kw = MarshalServerKeyExchange(ske);
  auto kb = ParseServerKeyExchange(ByteView(*kw).subspan(4));
  ASSERT_TRUE(kb);
  // Comparing the signed part checks the curve type, group and public key in one step.
  EXPECT_EQ(kb->Params(), ske.Params());
}

// Each row stores whether a decoder accepted a bad body, so the expected value is false
// throughout, and the name shows which row failed.
TEST(Messages, MalformedBodiesAreRefused) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Bytes empty;
  // A well-formed retry body. In the last row it decodes, so the false comes from the one-byte
  // body joined to it.
  const Bytes two = {0, 1};
  Case cases[] = {
      {"EncryptedExtensions empty", ParseEncryptedExtensions(empty).has_value()},
      {"CertificateVerify no signature", ParseCertificateVerify(Bytes{8, 4, 0, 0}).has_value()},
      {"Finished empty", ParseFinished(empty).has_value()},
      {"KeyUpdate 2", ParseKeyUpdate(Bytes{2}).has_value()},
      {"key_share overlong", DecodeServerKeyShare(Bytes{0, 0x1d, 0, 5, 1}).has_value()},
      {"ALPN empty name", DecodeALPN(Bytes{0, 1, 0}).has_value()},
      {"u16 list odd", DecodeU16List(Bytes{0, 1, 0}).has_value()},
      {"server_name two names", DecodeServerName(Bytes{0, 8, 0, 0, 1, 'a', 0, 0, 1, 'b'}).has_value()},
      {"ServerKeyExchange explicit curve", ParseServerKeyExchange(Bytes{1, 0, 0x1d, 1, 1, 8, 7, 0, 1, 1}).has_value()},
      {"HelloRetry key_share",
       DecodeHelloRetryKeyShare(two).has_value() && DecodeHelloRetryKeyShare(Bytes{0}).has_value()},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.name;
}

}  // namespace
}  // namespace zelk::tls
