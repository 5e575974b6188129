// Known answers: published vectors where we have them (RFC 8452, the AEGIS draft, the Ascon
// v1.2 KAT, the LEA standard, RFC 4503), and fixtures made once by independent
// implementations (scripts/fixtures/ssaead_fixtures.mjs).
#include <gtest/gtest.h>

#include <sstream>

#include <crypto++/lea.h>
#include <crypto++/rabbit.h>

#include "kernel/common/testing/fixture_file.h"
#include "kernel/common/testing/tree_paths.h"
#include "kernel/transport/shadowsocks/core/aead/aegis.h"
#include "kernel/transport/shadowsocks/core/aead/aez.h"
#include "kernel/transport/shadowsocks/core/aead/ascon.h"
#include "kernel/transport/shadowsocks/core/aead/deoxys.h"
#include "kernel/transport/shadowsocks/core/aead/gcm_siv.h"
#include "kernel/transport/shadowsocks/core/aead/lea_gcm.h"
#include "kernel/transport/shadowsocks/core/aead/rabbit_poly1305.h"

namespace zelk::shadowsocks::core::aead {
namespace {

using Bytes = std::vector<std::byte>;

// The decoded value stays in a local so that both pointers come from one live object.
Bytes B(const std::string& hex) {
  auto v = zelk::testing::Hex(hex);
  return Bytes(reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<const std::byte*>(v.data()) + v.size());
}
// Comparing lowercase hex strings instead of byte vectors makes a failed expectation print both
// values readably.
std::string H(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) s += {d[uint8_t(x) >> 4], d[uint8_t(x) & 15]};
  return s;
}
std::vector<zelk::testing::FixtureCase> Fixture(const char* name) {
  return zelk::testing::ReadFixtureFile(
      zelk::testing::SourcePath(std::string("kernel/transport/shadowsocks/core/aead/testdata/") + name));
}

// Encrypts pt with `seal` and checks ct (body then tag of tag_len bytes); then opens it back
// and checks that a flipped tag bit is refused.
template <class Seal, class Open>
void Check(const std::string& label, const Bytes& pt, const Bytes& ct, size_t tag_len, Seal seal, Open open) {
  // Stops this call on a length mismatch, since the splits below step back tag_len bytes from the
  // end of ct.
  ASSERT_EQ(ct.size(), pt.size() + tag_len) << label;
  Bytes data = pt, tag(tag_len);
  seal(std::span(data), std::span(tag));
  data.insert(data.end(), tag.begin(), tag.end());
  EXPECT_EQ(H(data), H(ct)) << label;
  // Opens the expected ciphertext rather than the output of seal, so a fault in seal can't hide
  // one in open.
  Bytes back(ct.begin(), ct.end() - long(tag_len)), want_tag(ct.end() - long(tag_len), ct.end());
  EXPECT_TRUE(open(std::span(back), std::span<const std::byte>(want_tag))) << label;
  EXPECT_EQ(back, pt) << label;
  // The successful open replaced the ciphertext with plaintext, so it is restored before the
  // forged attempt.
  back.assign(ct.begin(), ct.end() - long(tag_len));
  // Flips the lowest bit of the last tag byte, which also catches an open that compares only part
  // of the tag.
  want_tag[tag_len - 1] ^= std::byte{1};
  EXPECT_FALSE(open(std::span(back), std::span<const std::byte>(want_tag))) << label;
  // A refused open must leave the whole body zeroed. With an empty plaintext this holds trivially.
  EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](std::byte b) { return b == std::byte{0}; })) << label;
}

TEST(GcmSiv, PublishedAndFixtureVectors) {
  struct V {
    std::string key, nonce, pt, ct;
  };
  // ct is the body followed by the 16-byte tag, so an empty plaintext gives 16 bytes and the
  // 8-byte one gives 24.
  std::vector<V> cases = {
      // RFC 8452 appendix C.1 and C.2, first vectors.
      {"01000000000000000000000000000000", "030000000000000000000000", "", "dc20e2d83f25705bb49e439eca56de25"},
      {"01000000000000000000000000000000", "030000000000000000000000", "0100000000000000",
       "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
      {"0100000000000000000000000000000000000000000000000000000000000000", "030000000000000000000000", "",
       "07f5f4169bbf55a8400cd47ea6fd400f"},
  };
  // Runs parallel to cases. The three entries above get empty associated data, and the loop pushes
  // to both vectors together to keep the indexes aligned.
  std::vector<std::string> ads(cases.size());
  for (auto& c : Fixture("gcm_siv.txt")) {
    cases.push_back({c["key"], c["nonce"], c["pt"], c["ct"]});
    ads.push_back(c["ad"]);
  }
  // Fails the test if the fixture file yields too few cases, which would otherwise pass with
  // little checked.
  ASSERT_GT(cases.size(), 70u);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    Bytes key = B(c.key), nonce = B(c.nonce), ad = B(ads[i]);
    // The key length alone selects AES-128 or AES-256 inside the functions under test.
    Check(
        c.key + "/" + c.pt, B(c.pt), B(c.ct), 16,
        [&](std::span<std::byte> d, std::span<std::byte> t) { GcmSivEncrypt(key, nonce, ad, d, t); },
        [&](std::span<std::byte> d, std::span<const std::byte> t) { return GcmSivDecrypt(key, nonce, ad, d, t); });
  }
}

TEST(Aegis, DraftVectorsWithTheShortTag) {
  // The first test vector of each variant in the AEGIS draft: a 16-byte zero message.
  struct V {
    AegisVariant v;
    std::string key, nonce, ct;
  };
  // Each ct is a 16-byte body and a 16-byte tag. The nonce is as long as the key: 16 bytes for
  // k128L, 32 for k256.
  for (auto& c :
       std::vector<V>{{AegisVariant::k128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
                       "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
                      {AegisVariant::k256, "1001000000000000000000000000000000000000000000000000000000000000",
                       "1000020000000000000000000000000000000000000000000000000000000000",
                       "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"}}) {
    Bytes key = B(c.key), nonce = B(c.nonce);
    Check(
        c.key, Bytes(16), B(c.ct), 16,
        [&](std::span<std::byte> d, std::span<std::byte> t) { AegisEncrypt(c.v, key, nonce, {}, d, t); },
        [&](std::span<std::byte> d, std::span<const std::byte> t) { return AegisDecrypt(c.v, key, nonce, {}, d, t); });
  }
}

TEST(Aegis, LibsodiumVectorsWithTheLongTag) {
  auto cases = Fixture("aegis.txt");
  // Guards against a missing or cut fixture file, as do the similar checks in the tests below.
  ASSERT_GT(cases.size(), 100u);
  for (auto& c : cases) {
    // Anything other than "128l" is taken as the 256-bit variant.
    AegisVariant v = c["variant"] == "128l" ? AegisVariant::k128L : AegisVariant::k256;
    Bytes key = B(c["key"]), nonce = B(c["nonce"]), ad = B(c["ad"]);
    // The functions learn the tag length only from the size of the tag span, which Check makes 32
    // bytes here.
    Check(
        c["variant"] + "/" + c["pt"] + "/" + c["ad"], B(c["pt"]), B(c["ct"]), 32,
        [&](std::span<std::byte> d, std::span<std::byte> t) { AegisEncrypt(v, key, nonce, ad, d, t); },
        [&](std::span<std::byte> d, std::span<const std::byte> t) { return AegisDecrypt(v, key, nonce, ad, d, t); });
  }
}

TEST(Deoxys, FixtureVectors) {
  auto cases = Fixture("deoxys.txt");
  ASSERT_GT(cases.size(), 70u);
  for (auto& c : cases) {
    Bytes key = B(c["key"]), nonce = B(c["nonce"]), ad = B(c["ad"]);
    Check(
        c["pt"] + "/" + c["ad"], B(c["pt"]), B(c["ct"]), 16,
        [&](std::span<std::byte> d, std::span<std::byte> t) { DeoxysEncrypt(key, nonce, ad, d, t); },
        [&](std::span<std::byte> d, std::span<const std::byte> t) { return DeoxysDecrypt(key, nonce, ad, d, t); });
  }
}

TEST(Aez, ReferenceAndFixtureVectors) {
  auto cases = Fixture("aez.txt");
  ASSERT_GT(cases.size(), 100u);
  for (auto& c : cases) {
    Bytes key = B(c["key"]), nonce = B(c["nonce"]), pt = B(c["pt"]), ct = B(c["ct"]);
    std::vector<Bytes> ad_bytes;
    // Associated data is a comma-separated list of items. An empty field means no items at all,
    // while "-" stands for one empty item: "00,-" gives a one-byte item and an empty one.
    if (!c["ad"].empty()) {
      std::stringstream items(c["ad"]);
      for (std::string item; std::getline(items, item, ',');) ad_bytes.push_back(item == "-" ? Bytes{} : B(item));
    }
    // These spans point into ad_bytes, so they are made only after the list is complete; a later
    // push_back could move its elements.
    std::vector<std::span<const std::byte>> ad(ad_bytes.begin(), ad_bytes.end());
    // The number of bytes by which this case's ciphertext is longer than its plaintext.
    size_t tau = std::stoul(c["tau"]);
    Bytes data = pt;
    // The call works in place on a buffer already grown by tau: 5 bytes of plaintext with a tau of
    // 16 take 21.
    data.resize(pt.size() + tau);
    AezEncrypt(key, nonce, ad, tau, data);
    EXPECT_EQ(H(data), H(ct)) << pt.size();
    EXPECT_TRUE(AezDecrypt(key, nonce, ad, tau, data)) << pt.size();
    EXPECT_EQ(H(std::span(data).first(pt.size())), H(pt)) << pt.size();
    // AezEncrypt has no separate tag argument, so Check doesn't fit and the forgery flips one bit
    // in the middle byte of the whole ciphertext. This needs a ciphertext that isn't empty.
    Bytes forged = ct;
    forged[forged.size() / 2] ^= std::byte{0x40};
    EXPECT_FALSE(AezDecrypt(key, nonce, ad, tau, forged)) << pt.size();
  }
}

TEST(Ascon, PublishedVectors) {
  // The v1.2 known-answer files: key and nonce 00..0f, counts 1 (nothing), 2 (one AD byte 00)
  // and, for Ascon-128, 34 (one plaintext byte 00).
  struct V {
    AsconVariant v;
    std::string ad, pt, ct;
  };
  // Key and nonce are the same 16 bytes in these vectors.
  Bytes key = B("000102030405060708090a0b0c0d0e0f"), nonce = key;
  for (auto& c : std::vector<V>{{AsconVariant::k128, "", "", "e355159f292911f794cb1432a0103a8a"},
                                {AsconVariant::k128, "00", "", "944df887cd4901614c5dedbc42fc0da0"},
                                {AsconVariant::k128, "", "00", "bc18c3f4e39eca7222490d967c79bffc92"},
                                {AsconVariant::k128a, "", "", "7a834e6f09210957067b10fd831f0078"},
                                {AsconVariant::k128a, "00", "", "af3031b07b129ec84153373ddcaba528"}}) {
    Bytes ad = B(c.ad);
    Check(
        c.ct, B(c.pt), B(c.ct), 16,
        [&](std::span<std::byte> d, std::span<std::byte> t) { AsconEncrypt(c.v, key, nonce, ad, d, t); },
        [&](std::span<std::byte> d, std::span<const std::byte> t) { return AsconDecrypt(c.v, key, nonce, ad, d, t); });
  }
}

TEST(Lea, StandardBlockVectors) {
  struct V {
    std::string key, pt, ct;
  };
  // One vector for each LEA key size: 16, 24 and 32 bytes. They check the Crypto++ cipher on its
  // own, so that a failure in the GCM test below can be told apart from one in the block cipher.
  for (auto& c : std::vector<V>{
           {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f", "9fc84e3528c6c6185532c7a704648bfd"},
           {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
            "6fb95e325aad1b878cdcf5357674c6f2"},
           {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", "303132333435363738393a3b3c3d3e3f",
            "d651aff647b189c13a8900ca27f9e197"}}) {
    Bytes key = B(c.key), block = B(c.pt);
    CryptoPP::LEA::Encryption lea(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    lea.ProcessBlock(reinterpret_cast<CryptoPP::byte*>(block.data()));
    EXPECT_EQ(H(block), c.ct) << c.key;
  }
}

// GCM from its definition over the LEA block, bit by bit: H = E(0), counter blocks from
// nonce || 1, GHASH of the ciphertext and the lengths.
Bytes ReferenceLeaGcm(const Bytes& key, const Bytes& nonce, const Bytes& pt) {
  CryptoPP::LEA::Encryption lea(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
  // Takes its argument by value and returns the encrypted copy, so the counter passed in stays
  // intact for the next increment.
  auto enc = [&](Bytes b) {
    lea.ProcessBlock(reinterpret_cast<CryptoPP::byte*>(b.data()));
    return b;
  };
  // Multiplies in GCM's field by shift and add. GCM numbers bits from the most significant bit of
  // byte 0, so a multiplication by x is a right shift of the whole block.
  auto mul = [](const Bytes& x, const Bytes& y) {
    Bytes z(16), v = y;
    for (int i = 0; i < 128; ++i) {
      // Bit i of x is found from the left: i = 9 is byte 1, shifted right by 6. If set, the
      // current multiple of y is added.
      if ((uint8_t(x[i / 8]) >> (7 - i % 8)) & 1)
        for (int j = 0; j < 16; ++j) z[j] ^= v[j];
      // Read before the shift drops it; a set bit means the product must be reduced.
      bool lsb = uint8_t(v[15]) & 1;
      // Runs from the last byte down, so that v[j - 1] still has its old value when its low bit
      // moves into v[j].
      for (int j = 15; j > 0; --j) v[j] = std::byte(uint8_t(v[j]) >> 1 | uint8_t(v[j - 1]) << 7);
      v[0] = std::byte(uint8_t(v[0]) >> 1);
      // 0xe1 in the first byte is 1 + x + x^2 + x^7 in this bit order, what x^128 reduces to.
      if (lsb) v[0] ^= std::byte{0xe1};
    }
    return z;
  };
  Bytes h = enc(Bytes(16)), ctr = nonce;
  ctr.insert(ctr.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}});
  // The starting counter block is kept, because its encryption masks the tag. Data blocks begin
  // one count later.
  Bytes j0 = ctr, ct = pt;
  for (size_t off = 0; off < ct.size(); off += 16) {
    // Adds one to the last four bytes as a big-endian number, going left only while a byte wraps
    // to zero: 00 00 00 ff becomes 00 00 01 00. The work is done in the condition, so the body is
    // empty.
    for (int i = 15; i >= 12 && (ctr[i] = std::byte(uint8_t(ctr[i]) + 1)) == std::byte{0}; --i) {
    }
    Bytes ks = enc(ctr);
    for (size_t i = 0; i < 16 && off + i < ct.size(); ++i) ct[off + i] ^= ks[i];
  }
  Bytes s(16);
  for (size_t off = 0; off < ct.size(); off += 16) {
    // A short last block touches only its own bytes of s, which amounts to padding it with zeros.
    for (size_t i = 0; i < 16 && off + i < ct.size(); ++i) s[i] ^= ct[off + i];
    s = mul(s, h);
  }
  // The final block holds two 64-bit big-endian bit lengths. There is no associated data, so its
  // first half is zero and only bytes 8 to 15 change: 17 bytes give 136, so 0x88 goes into s[15].
  uint64_t bits = uint64_t(pt.size()) * 8;
  for (int i = 0; i < 8; ++i) s[15 - i] ^= std::byte(bits >> (8 * i));
  s = mul(s, h);
  Bytes tag = enc(j0);
  for (int i = 0; i < 16; ++i) tag[i] ^= s[i];
  ct.insert(ct.end(), tag.begin(), tag.end());
  return ct;
}

TEST(LeaGcm, MatchesGcmFromItsDefinition) {
  for (size_t key_len : {16, 24, 32}) {
    // Covers the empty message, both sides of a block boundary, whole blocks and a long message
    // with a partial last block.
    for (size_t n : {0, 1, 15, 16, 17, 64, 100, 1000}) {
      Bytes key(key_len), nonce(12), pt(n);
      // Depends on n, so each length also runs under a different key.
      for (size_t i = 0; i < key_len; ++i) key[i] = std::byte(i * 7 + n);
      for (size_t i = 0; i < 12; ++i) nonce[i] = std::byte(0xa0 + i);
      for (size_t i = 0; i < n; ++i) pt[i] = std::byte(i * 13);
      auto aead = NewLeaGcm(key);
      // Seal expects the plaintext followed by room for the 16-byte tag.
      Bytes sealed = pt;
      sealed.resize(n + 16);
      aead->Seal(nonce, sealed);
      EXPECT_EQ(H(sealed), H(ReferenceLeaGcm(key, nonce, pt))) << key_len << "/" << n;
      EXPECT_TRUE(aead->Open(nonce, sealed));
      EXPECT_EQ(H(std::span(sealed).first(n)), H(pt));
    }
  }
}

TEST(Rabbit, PublishedKeystreamAndFixtureVectors) {
  // RFC 4503 appendix A.2, key and IV zero: the first keystream block (the RFC prints it as a
  // number, most significant byte first).
  const CryptoPP::byte key[16] = {}, iv[8] = {}, zeros[16] = {};
  CryptoPP::byte ks[16];
  CryptoPP::RabbitWithIV::Encryption r;
  r.SetKeyWithIV(key, sizeof key, iv, sizeof iv);
  // Encrypting zeros gives the keystream itself.
  r.ProcessData(ks, zeros, sizeof ks);
  EXPECT_EQ(H(std::as_bytes(std::span(ks))), "edb70567375dcd7cd89554f85e27a7c6");

  auto cases = Fixture("rabbit_poly1305.txt");
  ASSERT_GT(cases.size(), 15u);
  for (auto& c : cases) {
    Bytes k = B(c["key"]), nonce = B(c["nonce"]), pt = B(c["pt"]);
    auto aead = NewRabbitPoly1305(k);
    Bytes sealed = pt;
    sealed.resize(pt.size() + 16);
    aead->Seal(nonce, sealed);
    // Compared as text with H's output, so the hex in the fixture file must be lowercase.
    EXPECT_EQ(H(sealed), c["ct"]) << pt.size();
    EXPECT_TRUE(aead->Open(nonce, sealed));
    EXPECT_EQ(H(std::span(sealed).first(pt.size())), c["pt"]);
  }
}

}  // namespace
}  // namespace zelk::shadowsocks::core::aead
