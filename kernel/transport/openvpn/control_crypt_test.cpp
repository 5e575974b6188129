// The three control-packet protections: the key halves each direction uses, the shortest
// packets, tampering anywhere, and the construction refusals; the key files they come from.
#include "kernel/transport/openvpn/control_crypt.h"

#include <gtest/gtest.h>

#include "kernel/transport/openvpn/static_key.h"

namespace zelk::transport::openvpn {
namespace {

Bytes Key(uint8_t seed) {
  Bytes k(kStaticKeySize);
  // Bytes half a key apart differ by 128 * 13 mod 256 = 128, so the two halves differ in every
  // byte and a mixed-up direction cannot pass unnoticed.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 13);
  return k;
}

// Nine bytes, the only header length Wrap accepts: one byte with the opcode in its upper five
// bits, then eight of session id.
const Bytes kHeader = {4 << 3, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kBody = {0, 0, 0, 0, 1, 0x16, 3, 1};

TEST(OpenVPNControlCrypt, TLSAuthDirectionsAndTags) {
  const auto key = Key(1);
  auto same = *TLSAuth::New(key, "", "sha-1");
  EXPECT_EQ(same->TagSize(), 20u);
  auto wire = same->Wrap(kHeader, 7, 99, kBody);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 9 + 20 + 8 + kBody.size());
  // Packet ids are big-endian, so 7 sits in the last of the four bytes, at index 32.
  EXPECT_EQ((*wire)[9 + 20 + 3], 7);  // the packet id follows the tag
  auto back = same->Unwrap(*wire);    // one key both ways: our own packet opens
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->header, kHeader);
  EXPECT_EQ(back->packetID, 7u);
  EXPECT_EQ(back->netTime, 99u);
  EXPECT_EQ(back->plain, kBody);

  auto client = *TLSAuth::New(key, "1", "SHA256"), server = *TLSAuth::New(key, "0", "");
  auto sent = *client->Wrap(kHeader, 1, 2, kBody);
  // The client seals with the second half but opens with the first, so its own packet sent back to
  // it is refused.
  EXPECT_FALSE(client->Unwrap(sent));
  EXPECT_TRUE(server->Unwrap(sent));
  EXPECT_TRUE(client->Unwrap(*server->Wrap(kHeader, 1, 2, kBody)));
  // Header, tag, ids and body are all covered, so a flipped bit anywhere gives the same error. The
  // length does not change, so the "too short" path is not taken.
  for (size_t i = 0; i < sent.size(); ++i) {
    auto bad = sent;
    bad[i] ^= 0x40;
    auto r = server->Unwrap(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Message(), "tls-auth authentication failed");
  }
  // With the 20-byte tag of SHA1 the limit is 38: 37 bytes fail on length, and 38 get as far as
  // the tag check.
  EXPECT_EQ(same->Unwrap(Bytes(37)).error().Message(), "tls-auth packet too short");
  EXPECT_EQ(same->Unwrap(Bytes(38)).error().Message(), "tls-auth authentication failed");
  EXPECT_EQ(same->Wrap(Bytes(8), 1, 1, kBody).error().Message(), "invalid tls-auth header length 8, expected 9");
}

TEST(OpenVPNControlCrypt, TLSCryptHidesTheBody) {
  const auto key = Key(2);
  auto client = *TLSCrypt::New(key, true), server = *TLSCrypt::New(key, false);
  // The four id bytes all differ, so a wrong byte order would show both at index 9 and in the id
  // read back.
  auto wire = *client->Wrap(kHeader, 0x01020304, 5, kBody);
  EXPECT_EQ(wire.size(), 49 + kBody.size());
  EXPECT_EQ(wire[9], 1);  // packet id and net time in clear
  EXPECT_EQ(wire[16], 5);
  // The encrypted body starts at 49, after 17 clear bytes and the 32-byte tag.
  EXPECT_FALSE(std::equal(kBody.begin(), kBody.end(), wire.begin() + 49));
  EXPECT_FALSE(client->Unwrap(wire));
  auto back = server->Unwrap(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->plain, kBody);
  EXPECT_EQ(back->packetID, 0x01020304u);
  // A flip in the first 16 tag bytes also changes the counter block and so garbles the decrypted
  // body; a flip in the body changes just that byte. Both end at the tag comparison.
  for (size_t i = 0; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 1;
    auto r = server->Unwrap(bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Message(), "tls-crypt authentication failed");
  }
  EXPECT_EQ(server->Unwrap(Bytes(48)).error().Message(), "tls-crypt packet too short");
  // The shortest packet that opens: 49 bytes of overhead and one of body.
  auto one = *client->Wrap(kHeader, 1, 1, Bytes{9});
  EXPECT_EQ(one.size(), 50u);
  EXPECT_TRUE(server->Unwrap(one));
}

TEST(OpenVPNControlCrypt, Refusals) {
  struct Case {
    // The base pointer type lets results of all three classes share one table.
    Result<std::shared_ptr<ControlCryptor>> made;
    std::string error;
  } cases[] = {
      {TLSAuth::New(Bytes(255), "", ""), "invalid tls-auth static key length 255, expected 256"},
      {TLSAuth::New(Key(1), "2", ""), "invalid tls-auth key-direction \"2\", expected '0', '1', or ''"},
      {TLSAuth::New(Key(1), "01", ""), "invalid tls-auth key-direction \"01\", expected '0', '1', or ''"},
      {TLSAuth::New(Key(1), "", "whirlpool"), "tls-auth: unsupported openvpn auth \"WHIRLPOOL\""},
      {TLSCrypt::New(Bytes(128), true), "invalid tls-crypt static key length 128, expected 256"},
      {TLSCryptV2::New(Bytes(10), Bytes{1}), "invalid tls-crypt-v2 key material length 10, expected 256"},
      {TLSCryptV2::New(Key(1), Bytes{}), "missing wrapped tls-crypt-v2 client key"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.made) << c.error;
    EXPECT_EQ(c.made.error().Message(), c.error);
  }
  EXPECT_EQ((*TLSAuth::New(Key(1), "", "md5"))->TagSize(), 16u);
  // Blanks around the name and its case do not matter. A 64-byte tag also takes the longest HMAC
  // key, bytes 64 to 127 of the half.
  EXPECT_EQ((*TLSAuth::New(Key(1), "", " sha512 "))->TagSize(), 64u);
}

TEST(OpenVPNStaticKey, KeyFiles) {
  // Comment lines, CRLF endings and the trailing blanks added to each row below must not disturb
  // the decoder.
  std::string file = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\r\n";
  const auto key = Key(3);
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes 16 rows of 16 bytes, each row 32 hex digits.
  for (size_t i = 0; i < key.size(); i += 16) {
    for (size_t j = i; j < i + 16; ++j) file += {kHex[key[j] >> 4], kHex[key[j] & 15]};
    file += "  \r\n";
  }
  file += "-----END OpenVPN Static key V1-----\n";
  auto decoded = DecodeStaticKey(file);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, key);
  // Bare hex without BEGIN and END lines is decoded too, so the complaint is about the length:
  // four digits make two bytes.
  EXPECT_EQ(DecodeStaticKey("abcd").error().Message(), "invalid static key length 2, expected 256 bytes");
  EXPECT_FALSE(DecodeStaticKey("zz"));

  // base64 of 256 key bytes and 4 wrapped bytes.
  Bytes content = Key(4);
  // 260 bytes are 86 groups of three and two left over, so the base64 text ends in a single "="
  // and padding is exercised.
  content.insert(content.end(), {0xde, 0xad, 0xbe, 0xef});
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < content.size(); i += 3) {
    const uint32_t v = uint32_t(content[i]) << 16 | uint32_t(i + 1 < content.size() ? content[i + 1] : 0) << 8 |
                       (i + 2 < content.size() ? content[i + 2] : 0);
    b64 += kB64[v >> 18];
    b64 += kB64[v >> 12 & 63];
    b64 += i + 1 < content.size() ? kB64[v >> 6 & 63] : '=';
    b64 += i + 2 < content.size() ? kB64[v & 63] : '=';
    // The count includes the line breaks already added: the first goes in at size 64, the next at
    // 65 + 64 = 129, which again leaves 64 modulo 65.
    if (b64.size() % 65 == 64) b64 += '\n';
  }
  // Text before the BEGIN line has to be skipped.
  auto v2 = DecodeTLSCryptV2ClientKey("junk\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\n" + b64 +
                                      "\n-----END OpenVPN tls-crypt-v2 client key-----\n");
  ASSERT_TRUE(v2) << v2.error().Message();
  // The first 256 bytes are the client key and whatever follows is the wrapped key.
  EXPECT_EQ(v2->key, Key(4));
  EXPECT_EQ(v2->wrapped, (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(
      DecodeTLSCryptV2ClientKey("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").error().Message(),
      "invalid tls-crypt-v2 client PEM");
  // The text decodes to three bytes, which leaves nothing beyond the 256 of the key, and the error
  // names the wrapped key rather than a length.
  EXPECT_EQ(DecodeTLSCryptV2ClientKey("-----BEGIN OpenVPN tls-crypt-v2 client key-----\nAAAA\n"
                                      "-----END OpenVPN tls-crypt-v2 client key-----\n")
                .error()
                .Message(),
            "tls-crypt-v2 client PEM missing wrapped key");
}

}  // namespace
}  // namespace zelk::transport::openvpn
