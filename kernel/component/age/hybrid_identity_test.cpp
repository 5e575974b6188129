// Hybrid post-quantum identities against files that the format's JavaScript library sealed
// (testdata/README.md says how).
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kernel/common/testing/tree_paths.h"
#include "kernel/component/age/age.h"
#include "kernel/component/age/primitives.h"

namespace zelk::age {
namespace {

// An empty file is treated like a missing one, so the test stops with the fixture's name instead
// of a puzzling decryption error.
std::string Fixture(const std::string& name) {
  std::ifstream in(::zelk::testing::SourcePath("kernel/component/age/testdata/" + name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  if (s.str().empty()) throw std::runtime_error("missing fixture " + name);
  return s.str();
}

// Gives success a text of its own, so an unexpected decryption shows up as a plain string mismatch
// and error() is not called on a value.
std::string Message(const Result<std::string>& r) { return r ? "decrypted" : r.error().Message(); }

TEST(HybridIdentityTest, DecryptsFilesSealedToIt) {
  const std::string pq = Fixture("pq_identity.txt");
  EXPECT_EQ(DecryptBytes(Fixture("pq.age"), {pq}).value(), "sealed to a hybrid identity\n");

  // A file to an X25519 and a hybrid recipient opens with either identity, alone or together
  // in one identity file, and with the hybrid one in lower case.
  const std::string x = Fixture("x25519_identity.txt");
  std::string lower = pq;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // In {x + pq} the first file must end with a line feed, or both keys would run together on one
  // line. The last entry puts an identity that matches nothing first, so Decrypt has to go on to
  // the second.
  for (const auto& keys : std::vector<std::vector<std::string>>{
           {pq}, {x}, {x + pq}, {"# hybrid\n" + pq + "\n" + x}, {lower}, {Fixture("pq_other_identity.txt"), pq}}) {
    auto plain = DecryptBytes(Fixture("mixed.age"), keys);
    ASSERT_TRUE(plain.has_value()) << keys[0] << ": " << plain.error().Message();
    EXPECT_EQ(*plain, "sealed to both\n");
  }
}

TEST(HybridIdentityTest, OtherIdentitiesDoNotMatch) {
  for (const auto& key : {Fixture("pq_other_identity.txt"), Fixture("x25519_identity.txt")}) {
    // The other hybrid key tries the stanza and can't open it, while the X25519 key skips it by
    // its type. Both must end in the same message.
    EXPECT_EQ(Message(DecryptBytes(Fixture("pq.age"), {key})), "no identity matched any of the recipients");
  }
  EXPECT_EQ(Message(DecryptBytes(Fixture("mixed.age"), {Fixture("pq_other_identity.txt")})),
            "no identity matched any of the recipients");
}

// The binary file with its hybrid stanza's encapsulated key replaced by what `edit` makes of
// the decoded bytes (the header MAC is not fixed up: the stanza is read before it).
std::string WithEnc(const std::function<void(std::string&)>& edit) {
  std::string file = Dearmor(Fixture("pq.age")).value();
  const std::string tag = "-> mlkem768x25519 ";
  // The stanza has a single argument, so the encoded key runs from after the tag to the line feed.
  const auto at = file.find(tag) + tag.size();
  const auto end = file.find('\n', at);
  std::string enc = detail::DecodeRaw(file.substr(at, end - at)).value();
  edit(enc);
  // The replacement may be longer or shorter than the old text, which lets `edit` change the size
  // as well as the bytes.
  return file.replace(at, end - at, detail::EncodeRaw(enc));
}

TEST(HybridIdentityTest, DamagedStanzasAreRefused) {
  const auto ids = ParseIdentities(Fixture("pq_identity.txt")).value();
  // The encapsulated key is 1120 bytes: 1088 of ML-KEM ciphertext, then a 32-byte X25519 share.
  // Byte 100 is in the first part. ML-KEM answers a changed ciphertext with a different secret,
  // not an error, so the stanza just fails to open and counts as someone else's.
  const std::string flipped_mlkem = WithEnc([](std::string& e) { e[100] ^= 1; });
  // Byte 1115 lies in the X25519 share. The changed share gives another shared secret, so this too
  // ends as a stanza that doesn't match.
  const std::string flipped_x25519 = WithEnc([](std::string& e) { e[e.size() - 5] ^= 1; });
  const std::string short_enc = WithEnc([](std::string& e) { e.pop_back(); });
  const std::string long_enc = WithEnc([](std::string& e) { e.push_back('x'); });
  // A share of low order gives the same X25519 result for every private key. Decapsulation fails
  // on it, and Unwrap reports that as an error instead of trying further stanzas.
  const std::string low_order = WithEnc([](std::string& e) { std::fill(e.end() - 32, e.end(), '\0'); });
  std::string extra_arg = Dearmor(Fixture("pq.age")).value();
  // Put in front of the line feed that ends the stanza line, so "more" becomes a second argument.
  extra_arg.insert(extra_arg.find('\n', extra_arg.find("-> mlkem768x25519 ")), " more");
  std::string short_body = Dearmor(Fixture("pq.age")).value();
  {
    // The body begins on the line after the stanza line. Forty letters are still whole base64
    // groups, so ParseHeader accepts them and it is the size check in Unwrap that refuses.
    const auto body = short_body.find('\n', short_body.find("-> mlkem768x25519 ")) + 1;
    short_body.erase(body, 3);  // 43 base64 letters are 32 bytes; 40 are 30
  }
  const struct {
    const char* name;
    const std::string& file;
    const char* error;
  } cases[] = {
      {"ML-KEM ciphertext changed", flipped_mlkem, "no identity matched any of the recipients"},
      {"X25519 share changed", flipped_x25519, "no identity matched any of the recipients"},
      {"encapsulated key short", short_enc, "invalid mlkem768x25519 recipient block"},
      {"encapsulated key long", long_enc, "invalid mlkem768x25519 recipient block"},
      {"two arguments", extra_arg, "invalid mlkem768x25519 recipient block"},
      {"body of 30 bytes", short_body, "invalid mlkem768x25519 recipient block"},
      {"X25519 share of low order", low_order, "invalid mlkem768x25519 recipient"},
  };
  // A stanza that merely fails to open gives the "no identity matched" text, while one of the
  // wrong shape gives an error of its own.
  for (const auto& c : cases) {
    EXPECT_EQ(Message(Decrypt(c.file, ids)), c.error) << c.name;
  }
}

TEST(HybridIdentityTest, IdentityTextIsChecked) {
  // Takes the first line only, so the fixture must start with the key itself and not with a
  // comment.
  const std::string pq = Fixture("pq_identity.txt").substr(0, Fixture("pq_identity.txt").find('\n'));
  std::string mixed_case = pq;
  // The prefix up to the separator is 19 characters, so index 30 is in the data part and the line
  // is still recognised as a hybrid key. The character there has to be a letter for the case to
  // change.
  mixed_case[30] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed_case[30])));
  std::string bad_sum = pq;
  // Both letters belong to the Bech32 alphabet, so the character check passes and the checksum has
  // to catch the change.
  bad_sum[40] = bad_sum[40] == 'Q' ? 'P' : 'Q';
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {mixed_case, "error at line 1: malformed secret key: mixed case"},
      {bad_sum, "error at line 1: malformed secret key: invalid checksum"},
      // 31 bytes of 0x07.
      {"AGE-SECRET-KEY-PQ-1QURSWPC8QURSWPC8QURSWPC8QURSWPC8QURSWPC8QURSWPC8QUD3EPA9",
       "error at line 1: malformed secret key: wrong length"},
  };
  for (const auto& c : cases) {
    auto ids = ParseIdentities(c.text);
    ASSERT_FALSE(ids.has_value()) << c.text;
    EXPECT_EQ(ids.error().Message(), c.error) << c.text;
  }
  // Each parser takes only its own kind.
  EXPECT_EQ(ParseX25519Identity(pq).error().Message(), "malformed secret key: unknown type \"age-secret-key-pq-\"");
  // The type is compared only after the checksum has passed, so this X25519 key must be well
  // formed to reach the message about its type.
  EXPECT_EQ(ParseHybridIdentity("AGE-SECRET-KEY-1QURSWPC8QURSWPC8QURSWPC8QURSWPC8QURSWPC8QURSWPC8QURSKMP32K")
                .error()
                .Message(),
            "malformed secret key: unknown type \"age-secret-key-\"");
  EXPECT_TRUE(ParseHybridIdentity(pq).has_value());
}

}  // namespace
}  // namespace zelk::age
