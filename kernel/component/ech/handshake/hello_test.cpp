/*
 * These tests run ECH's hello functions without a network. A generated server key list seals an
 * inner hello, the parsed keys open the resulting outer hello, and the ServerHello confirmation
 * tells the client which hello was taken. Results of OpenClientHello have two layers: an error
 * means a malformed hello, while an empty optional means the server goes on with the outer one.
 * The last test builds sealed hellos by hand to reach the expansion of outer extensions.
 */
#include "kernel/component/ech/handshake/hello.h"

#include <gtest/gtest.h>

#include "kernel/component/ech/generate.h"
#include "kernel/component/tls/engine/client.h"

namespace zelk::ech::handshake {
namespace {

// The keys are parsed back from the generated PEM text, so each test also depends on that text
// form loading correctly.
struct ServerKeys {
  GeneratedECHKeys generated;
  ECHKeys keys;
};

// Each call generates fresh keys. Two servers made with the same public name therefore cannot open
// each other's hellos, which the fallback and retry tests rely on.
ServerKeys NewServer(const char* public_name) {
  ServerKeys s{*GenerateECHKeys(public_name), {}};
  s.keys = *loadECHKey(s.generated.KeysPEM);
  return s;
}

tls::ClientHello Inner(const std::string& name) {
  ca::TLSConfig config;
  config.ServerName = name;
  config.NextProtos = {"h2", "http/1.1"};
  return tls::StandardClientHello(config)->hello;
}

// Searches the raw bytes, so a name is found wherever it sits in the marshalled message.
bool Contains(const tls::Bytes& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(ECHHello, TheServerOpensWhatTheClientSealed) {
  const ServerKeys server = NewServer("public.example");
  const tls::ClientHello inner = Inner("secret.example");
  auto sealed = SealClientHello(server.generated.List, inner);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
  auto outer_message = *tls::MarshalClientHello(sealed->outer);
  EXPECT_FALSE(Contains(outer_message, "secret.example"));
  EXPECT_TRUE(Contains(outer_message, "public.example"));
  EXPECT_NE(sealed->outer.random, inner.random);
  // The session id is shared while the random is not: the encoded inner hello travels with an
  // empty session id, and the server fills it in from the outer hello.
  EXPECT_EQ(sealed->outer.session_id, inner.session_id);

  auto opened = OpenClientHello(server.keys, sealed->outer);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  ASSERT_TRUE(opened->has_value());
  // The opened message must match byte for byte, not just field by field, because both sides hash
  // these bytes into the handshake transcript.
  EXPECT_EQ((*opened)->inner_message, sealed->inner_message);
  EXPECT_EQ(*tls::DecodeServerName(tls::FindExtension((*opened)->inner.extensions, 0)->data), "secret.example");
}

TEST(ECHHello, OtherKeysOrAChangedHelloFallBackToTheOuterHello) {
  const ServerKeys server = NewServer("public.example");
  const ServerKeys other = NewServer("public.example");
  auto sealed = *SealClientHello(server.generated.List, Inner("secret.example"));

  // Both servers show the same public name, so only the key material differs. Failing to open is a
  // success holding an empty optional, not an error.
  auto wrong_key = OpenClientHello(other.keys, sealed.outer);
  ASSERT_TRUE(wrong_key.has_value());
  EXPECT_FALSE(wrong_key->has_value());

  tls::ClientHello changed = sealed.outer;
  changed.cipher_suites.pop_back();  // covered by the AAD
  EXPECT_FALSE(OpenClientHello(server.keys, changed)->has_value());

  tls::ClientHello flipped = sealed.outer;
  // The payload is the last field of the extension, so its final byte belongs to the AEAD tag, and
  // one flipped bit makes decryption fail.
  tls::FindExtension(flipped.extensions, kExtensionECH)->data.back() ^= 1;
  EXPECT_FALSE(OpenClientHello(server.keys, flipped)->has_value());

  // What a rejecting server offers instead parses to its configurations.
  auto retry = echparser::ParseECHConfigList(RetryConfigs(server.keys));
  ASSERT_TRUE(retry.has_value());
  ASSERT_EQ(retry->size(), 1u);
  EXPECT_EQ(retry->front().raw, server.keys.front().Config);
}

TEST(ECHHello, HellosWithoutOrWithBrokenECH) {
  const ServerKeys server = NewServer("public.example");
  const tls::ClientHello plain = Inner("secret.example");
  auto none = OpenClientHello(server.keys, plain);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  tls::ClientHello broken = plain;
  // The leading 0 marks the outer form, but the bytes stop long before the config id, the
  // encapsulated key and the payload. That is an error, not a fallback to the outer hello.
  broken.extensions.push_back({kExtensionECH, {0x00, 0x00, 0x01}});
  EXPECT_EQ(OpenClientHello(server.keys, broken).error().Message(), "ech: malformed ECH extension");
  tls::ClientHello inner_type = plain;
  // A leading 1 marks the inner form, which may only appear inside a sealed hello, so it is
  // refused when it arrives in the clear.
  inner_type.extensions.push_back({kExtensionECH, {0x01}});
  EXPECT_EQ(OpenClientHello(server.keys, inner_type).error().Message(), "ech: malformed ECH extension");
  // Two zero bytes are a valid length prefix for an empty list, so parsing succeeds and no config
  // is found. A single byte cannot even hold the prefix, so parsing itself fails.
  EXPECT_EQ(SealClientHello(std::vector<uint8_t>{0x00, 0x00}, plain).error().Message(), "ech: no supported ECH config");
  EXPECT_EQ(SealClientHello(std::vector<uint8_t>{0x00}, plain).error().Message(), "tls: malformed ECHConfigList");
}

// Names of different lengths give sealed hellos of one length.
TEST(ECHHello, PaddingHidesTheNameLength) {
  const ServerKeys server = NewServer("public.example");
  // The names are 9 and 20 bytes long. Without padding the encrypted payloads would differ in size
  // and reveal that.
  auto a = *SealClientHello(server.generated.List, Inner("a.example"));
  auto b = *SealClientHello(server.generated.List, Inner("bbbbbbbbbbbb.example"));
  EXPECT_EQ(tls::FindExtension(a.outer.extensions, kExtensionECH)->data.size(),
            tls::FindExtension(b.outer.extensions, kExtensionECH)->data.size());
}

TEST(ECHHello, AcceptConfirmationDependsOnTheInnerHelloAndTheServerHello) {
  const tls::ClientHello inner = Inner("secret.example");
  const auto message = *tls::MarshalClientHello(inner);
  const tls::Bytes sh(80, 0x42);
  const auto c = AcceptConfirmation(EVP_sha256(), inner, message, sh);
  EXPECT_EQ(c, AcceptConfirmation(EVP_sha256(), inner, message, sh));
  tls::Bytes other_sh = sh;
  other_sh[0] ^= 1;
  EXPECT_NE(c, AcceptConfirmation(EVP_sha256(), inner, message, other_sh));
  // Only the struct's random changes here and message stays as it was, so the different result
  // shows that the random itself enters the derivation, apart from the transcript bytes.
  tls::ClientHello other_inner = inner;
  other_inner.random[0] ^= 1;
  EXPECT_NE(c, AcceptConfirmation(EVP_sha256(), other_inner, message, sh));
  EXPECT_NE(c, AcceptConfirmation(EVP_sha384(), inner, message, sh));
}

}  // namespace
}  // namespace zelk::ech::handshake

namespace zelk::ech::handshake {
namespace {

// The random is a fixed pattern, so a hello from here carries no acceptance signal until
// ConfirmServerHello has changed it.
tls::ServerHello AnyServerHello() {
  tls::ServerHello sh;
  sh.random.fill(0x5a);
  sh.session_id.assign(32, 1);
  sh.cipher_suite = 0x1301;
  sh.extensions = {{43, {0x03, 0x04}}};
  return sh;
}

// The client learns acceptance from the ServerHello alone; after a rejection it seals again
// to the configurations the server offered and is accepted.
TEST(ECHHello, AcceptanceRejectionAndRetry) {
  const ServerKeys server = NewServer("public.example");
  const ServerKeys stale = NewServer("public.example");
  const tls::ClientHello inner = Inner("secret.example");

  auto sealed = *SealClientHello(server.generated.List, inner);
  auto opened = *OpenClientHello(server.keys, sealed.outer);
  ASSERT_TRUE(opened.has_value());
  tls::ServerHello sh = AnyServerHello();
  // Confirmation must come before the client's check because it modifies sh. Both sides must also
  // use the same hash, as the SHA-384 check below shows.
  ASSERT_TRUE(ConfirmServerHello(EVP_sha256(), *opened, sh).has_value());
  EXPECT_TRUE(ServerAccepted(EVP_sha256(), sealed, sh));
  EXPECT_FALSE(ServerAccepted(EVP_sha384(), sealed, sh));

  // Sealed to an old configuration: the server cannot open it, answers the outer hello
  // unconfirmed and offers its current list.
  auto old = *SealClientHello(stale.generated.List, inner);
  ASSERT_FALSE(OpenClientHello(server.keys, old.outer)->has_value());
  EXPECT_FALSE(ServerAccepted(EVP_sha256(), old, AnyServerHello()));
  // RetryConfigs gives the same list format that SealClientHello takes, so a client can use the
  // offered bytes unchanged.
  auto retry = *SealClientHello(RetryConfigs(server.keys), inner);
  auto reopened = *OpenClientHello(server.keys, retry.outer);
  ASSERT_TRUE(reopened.has_value());
  tls::ServerHello sh2 = AnyServerHello();
  ASSERT_TRUE(ConfirmServerHello(EVP_sha256(), *reopened, sh2).has_value());
  EXPECT_TRUE(ServerAccepted(EVP_sha256(), retry, sh2));
}

}  // namespace
}  // namespace zelk::ech::handshake

namespace zelk::ech::handshake {
namespace {

// A client that compresses: its encoded inner hello names the outer key_share and
// supported_groups through ech_outer_extensions, which the server copies back in.
TEST(ECHHello, TheServerExpandsOuterExtensions) {
  const ServerKeys server = NewServer("public.example");
  tls::ClientHello inner = Inner("secret.example");
  // The inner marker has to be added before want is marshalled, since it is part of the expected
  // bytes. It also gives the outer hello, copied from inner later, an ECH slot to overwrite.
  inner.extensions.push_back({kExtensionECH, {0x01}});
  const auto want = *tls::MarshalClientHello(inner);
  const auto config = (*echparser::ParseECHConfigList(server.generated.List)).front();

  // Builds the compressed inner hello: the named extensions are removed and one list of their
  // types takes their place. The list has a one-byte length in bytes, then two bytes per type, so
  // {51} becomes 02 00 33.
  auto reference = [&](std::vector<uint16_t> types) {
    tls::ClientHello encoded = inner;
    encoded.session_id.clear();
    tls::Bytes list;
    list.push_back(static_cast<uint8_t>(types.size() * 2));
    for (uint16_t t : types) list.insert(list.end(), {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)});
    std::erase_if(encoded.extensions, [&](const tls::Extension& e) {
      return std::find(types.begin(), types.end(), e.type) != types.end();
    });
    // Where the first named extension stood in the inner hello.
    std::size_t at = 0;
    while (at < inner.extensions.size() && inner.extensions[at].type != types.front()) ++at;
    // For types in the hello's order nothing before the first one is erased, so the index found in
    // inner also fits encoded. An absent type such as 0x7777 leaves the index at the end, and the
    // list is appended.
    encoded.extensions.insert(encoded.extensions.begin() + static_cast<long>(at), {kExtensionECHOuterExtensions, list});
    auto body = *tls::MarshalClientHello(encoded);
    // Drops the handshake header, one type byte and a three-byte length, because the sealed form
    // holds only the body.
    body.erase(body.begin(), body.begin() + 4);
    return body;
  };

  auto seal = [&](tls::Bytes encoded) {
    const hpke::Suite suite{0x20, 1, 1};
    // The info string must equal the one the server derives, label, zero byte and raw config
    // included, or the two HPKE contexts get different keys.
    std::vector<uint8_t> info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), config.raw.begin(), config.raw.end());
    auto sender = *hpke::SetupBaseS(suite, config.PublicKey, info);
    auto ext = [&](tls::ByteView payload) {
      // The layout is the outer marker 0, two two-byte algorithm ids matching the last two suite
      // numbers, the config id, then the encapsulated key and payload with two-byte lengths.
      tls::Bytes out = {0, 0, 1, 0, 1, config.ConfigID};
      tls::Writer w(out);
      w.Vec16(sender.Enc);
      w.Vec16(payload);
      return out;
    };
    // Starting from a copy of inner keeps the referenced extensions identical in both hellos, so
    // the server can copy them back.
    tls::ClientHello outer = inner;
    outer.random.fill(9);
    tls::FindExtension(outer.extensions, 0)->data = tls::EncodeServerName("public.example");
    // The additional data is the outer hello with a zeroed payload of the final size, so its
    // length fields already match. The 16 extra bytes are the AEAD tag: a 100-byte encoded hello
    // needs 116 zeros. The real payload may go in only after this has been marshalled.
    tls::FindExtension(outer.extensions, kExtensionECH)->data = ext(tls::Bytes(encoded.size() + 16, 0));
    auto aad = *tls::MarshalClientHello(outer);
    aad.erase(aad.begin(), aad.begin() + 4);
    tls::FindExtension(outer.extensions, kExtensionECH)->data = ext(*sender.Ctx.Seal(aad, encoded));
    return outer;
  };

  // One extension, then two neighbours, in the outer hello's order: the server rebuilds the
  // inner hello byte for byte.
  const std::size_t ks = static_cast<std::size_t>(
      std::find_if(inner.extensions.begin(), inner.extensions.end(), [](const auto& e) { return e.type == 51; }) -
      inner.extensions.begin());
  // The cases below also use the extension just before type 51, so it must not be the first.
  ASSERT_GT(ks, 0u);
  for (const auto& types :
       {std::vector<uint16_t>{51}, std::vector<uint16_t>{inner.extensions[ks - 1].type, inner.extensions[ks].type}}) {
    auto opened = OpenClientHello(server.keys, seal(reference(types)));
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    ASSERT_TRUE(opened->has_value());
    // want still has the session id that reference cleared, so equality also proves that the
    // server restored it.
    EXPECT_EQ((*opened)->inner_message, want);
  }

  // Out of the outer hello's order, naming ECH itself, or naming an absent extension: refused.
  for (const auto& bad : {std::vector<uint16_t>{51, inner.extensions[ks - 1].type},
                          std::vector<uint16_t>{kExtensionECH}, std::vector<uint16_t>{0x7777}}) {
    // These hellos are sealed correctly and do decrypt. The bad list inside is therefore reported
    // as an error rather than answered with the outer hello.
    auto r = OpenClientHello(server.keys, seal(reference(bad)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "ech: malformed inner ClientHello");
  }
}

}  // namespace
}  // namespace zelk::ech::handshake
