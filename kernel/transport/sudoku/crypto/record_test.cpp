/*
 * Tests the record layer on scripted connections, one that keeps each write and one that plays
 * back prepared chunks, and then the Ed25519 key helpers. A real writer picks its position at
 * random, so Frame() seals records by hand at a chosen epoch and sequence number, and ReadFrames()
 * passes them to a reader and collects texts or error messages. A writer and its reader are paired
 * by swapping their two base keys. The last test repeats the key derivation and the decryption
 * with libcrypto directly, so an error made alike by both ends of the record layer would still be
 * noticed.
 */
#include "kernel/transport/sudoku/crypto/record.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/hex.h"
#include "kernel/transport/sudoku/obfs/sudoku/labels.h"

namespace zelk::sudoku {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;
using testing::RunTask;

// 32 bytes is the shortest base key that is accepted.
std::vector<std::byte> Key(char c) { return std::vector<std::byte>(32, std::byte(c)); }

// The epoch follows the two length bytes, at offsets 2 to 5. The casts to uint8_t matter where
// char is signed: a byte of 0x80 or more would otherwise be sign-extended and spoil the higher
// bits.
uint32_t EpochOf(const std::string& frame) {
  return (uint32_t(uint8_t(frame[2])) << 24) | (uint32_t(uint8_t(frame[3])) << 16) |
         (uint32_t(uint8_t(frame[4])) << 8) | uint8_t(frame[5]);
}
// The sequence number takes the next eight bytes, offsets 6 to 13.
uint64_t SeqOf(const std::string& frame) {
  uint64_t v = 0;
  for (int i = 6; i < 14; ++i) v = (v << 8) | uint8_t(frame[i]);
  return v;
}

// A frame sealed by hand at any position.
std::string Frame(const std::vector<std::byte>& base, const std::string& method, uint32_t epoch, uint64_t seq,
                  std::string_view plain) {
  auto aead = RecordAEAD::New(method, deriveEpochKey(base, epoch, method));
  EXPECT_TRUE(aead);
  // 14 is the length field (2) plus the header (12), and 16 is the tag. L leaves out its own two
  // bytes, so one byte of plaintext gives a frame of 31 bytes with L = 29.
  std::vector<std::byte> f(14 + plain.size() + 16);
  size_t L = f.size() - 2;
  f[0] = std::byte(L >> 8);
  f[1] = std::byte(L);
  for (int i = 0; i < 4; ++i) f[2 + i] = std::byte(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) f[6 + i] = std::byte(seq >> (56 - 8 * i));
  std::memcpy(f.data() + 14, plain.data(), plain.size());
  // A view into the frame itself, so it must be taken after the epoch and sequence number are
  // stored. Sealing changes only the bytes behind it.
  std::span<const std::byte> h(f.data() + 2, 12);
  EXPECT_TRUE((*aead)->Seal(h, h, std::span(f).subspan(14, plain.size()), std::span(f).subspan(14 + plain.size(), 16)));
  return AsString(f);
}

// Reads every frame in order; the text of each read, or the error's message.
std::vector<std::string> ReadFrames(std::vector<std::string> frames, const std::string& method = "chacha20-poly1305") {
  return RunTask([&]() -> netio::Task<std::vector<std::string>> {
    std::deque<std::string> chunks(frames.begin(), frames.end());
    auto src = std::make_shared<ScriptConn>(chunks);
    // The second key is the one for receiving, so a frame has to be sealed under Key('s') to be
    // readable here.
    auto rc = NewRecordConn(src, method, Key('r'), Key('s'));
    EXPECT_TRUE(rc);
    std::vector<std::string> out;
    // Larger than the biggest record, so each Read hands out a whole one and the results line up
    // with the frames.
    std::vector<std::byte> buf(70000);
    for (size_t i = 0; i < frames.size(); ++i) {
      auto n = co_await (*rc)->Read(buf);
      out.push_back(n ? AsString(std::span(buf).first(*n)) : "error: " + n.error().Message());
      // Stops at the first failure, so a case expects nothing after its error message.
      if (!n) break;
    }
    co_return out;
  });
}

// One write of the limit plus one byte must become two frames that share an epoch and have
// consecutive sequence numbers.
TEST(SudokuRecord, SplitsLongWritesAndCountsSequence) {
  RunTask([&]() -> netio::Task<void> {
    auto sink = std::make_shared<WritesConn>();
    auto rc = NewRecordConn(sink, "aes-128-gcm", Key('a'), Key('b'));
    CO_ASSERT_TRUE(rc);
    const uint32_t epoch = (*rc)->SendEpoch();
    const uint64_t seq = (*rc)->SendSeq();
    // 65,507 bytes fill the first frame and one byte is left for the second, giving 65,537 and 31
    // bytes on the wire.
    std::string big(65508, 'q');
    CO_ASSERT_TRUE(co_await (*rc)->Write(AsBytes(big)));
    CO_ASSERT_EQ(sink->writes.size(), 2u);
    EXPECT_EQ(sink->writes[0].size(), 2 + 12 + 65507 + 16u);
    EXPECT_EQ(sink->writes[1].size(), 2 + 12 + 1 + 16u);
    EXPECT_EQ(EpochOf(sink->writes[0]), epoch);
    EXPECT_EQ(SeqOf(sink->writes[0]), seq);
    EXPECT_EQ(EpochOf(sink->writes[1]), epoch);
    EXPECT_EQ(SeqOf(sink->writes[1]), seq + 1);
    EXPECT_NE(epoch, 0u);
    // A reader with the mirrored keys gets the bytes back.
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{sink->written});
    auto rd = NewRecordConn(src, "aes-128-gcm", Key('b'), Key('a'));
    CO_ASSERT_TRUE(rd);
    // Reading 4,096 bytes at a time makes the reader hand out the first record in pieces, which
    // exercises its leftover plaintext.
    EXPECT_EQ(co_await net::testconn::ReadAll(**rd, 4096), big);
  });
}

TEST(SudokuRecord, EpochAdvancesEvery32MiB) {
  RunTask([&]() -> netio::Task<void> {
    auto sink = std::make_shared<WritesConn>();
    auto rc = NewRecordConn(sink, "chacha20-poly1305", Key('a'), Key('b'));
    CO_ASSERT_TRUE(rc);
    const uint32_t epoch = (*rc)->SendEpoch();
    std::string chunk(kMaxRecordPlaintext, 'x');
    size_t sent = 0;
    // Takes 513 writes: 512 full chunks are 33,539,584 bytes, still short of the 33,554,432 that
    // end an epoch.
    while (sent < size_t(kEpochBytes)) {
      CO_ASSERT_TRUE(co_await (*rc)->Write(AsBytes(chunk)));
      sent += chunk.size();
    }
    // The write that crossed the limit went out under the old epoch; this is the first one under
    // the new epoch.
    CO_ASSERT_TRUE(co_await (*rc)->Write(AsBytes("after")));
    const std::string& last = sink->writes.back();
    const std::string& before = sink->writes[sink->writes.size() - 2];
    EXPECT_EQ(EpochOf(before), epoch);
    EXPECT_EQ(EpochOf(last), epoch + 1);
    // The new epoch starts from a fresh random sequence number and does not carry on counting.
    EXPECT_NE(SeqOf(last), SeqOf(before) + 1);
    // The receiver follows the change of epoch.
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{before, last});
    auto rd = NewRecordConn(src, "chacha20-poly1305", Key('b'), Key('a'));
    std::vector<std::byte> buf(70000);
    CO_ASSERT_TRUE(co_await (*rd)->Read(buf));
    auto n = co_await (*rd)->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(AsString(std::span(buf).first(*n)), "after");
  });
}

// The frames are properly sealed except in the last two cases, so the position decides the
// outcome. After epoch 100, sequence 5, the reader wants sequence 6, or a later epoch up to 108
// with any sequence number, such as 77. Epochs are compared as plain numbers, so 0 after
// 4294967295 counts as old.
TEST(SudokuRecord, PositionChecks) {
  const std::string m = "chacha20-poly1305";
  auto k = Key('s');  // the reader's receive base
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::string> want;
  } cases[] = {
      {"same frame twice",
       {Frame(k, m, 100, 5, "a"), Frame(k, m, 100, 5, "a")},
       {"a", "error: out of order: epoch=100 got=5 want=6"}},
      {"next sequence", {Frame(k, m, 100, 5, "a"), Frame(k, m, 100, 6, "b")}, {"a", "b"}},
      {"older epoch",
       {Frame(k, m, 100, 5, "a"), Frame(k, m, 99, 1, "b")},
       {"a", "error: replayed epoch: got 99 want >=100"}},
      {"nine ahead",
       {Frame(k, m, 100, 5, "a"), Frame(k, m, 109, 1, "b")},
       {"a", "error: epoch jump too large: got=9 want<=8"}},
      {"eight ahead", {Frame(k, m, 100, 5, "a"), Frame(k, m, 108, 77, "b")}, {"a", "b"}},
      {"epoch wraps",
       {Frame(k, m, 0xFFFFFFFF, 5, "a"), Frame(k, m, 0, 6, "b")},
       {"a", "error: replayed epoch: got 0 want >=4294967295"}},
      {"empty plaintext", {Frame(k, m, 1, 1, "")}, {"error: EOF"}},
      {"wrong key",
       {Frame(Key('x'), m, 1, 1, "a")},
       {"error: decryption failed: epoch=1 seq=1: message authentication failed"}},
      {"length 11", {std::string("\x00\x0b", 2) + std::string(11, 'z')}, {"error: frame too short"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFrames(c.frames), c.want) << c.name;
  // A length between 12 and 27 cannot hold a tag.
  auto shortFrame = ReadFrames({std::string("\x00\x14", 2) + std::string(20, 'z')});
  // 0x14 is 20: enough for the header, but 8 bytes short of header plus tag. The frame is
  // therefore read in full and refused as a failed decryption, not as too short. Only the start of
  // the message is compared, since the rest shows numbers read from the filler bytes.
  ASSERT_EQ(shortFrame.size(), 1u);
  EXPECT_TRUE(shortFrame[0].starts_with("error: decryption failed")) << shortFrame[0];
}

TEST(SudokuRecord, KeysAndMethodNone) {
  auto src = std::make_shared<ScriptConn>();
  std::vector<std::byte> shortKey(31);
  auto r = NewRecordConn(src, "aes-128-gcm", shortKey, Key('a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid send base key: need at least 32 bytes, got 31");
  // An empty method stands for the default cipher, not for "none", so the key lengths are still
  // checked.
  auto r2 = NewRecordConn(src, "", Key('a'), shortKey);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "invalid recv base key: need at least 32 bytes, got 31");
  // Creating a connection neither reads nor writes, so the same scripted connection can be reused
  // for several of them.
  ASSERT_TRUE(NewRecordConn(src, "", Key('a'), Key('b')));
  EXPECT_EQ((*NewRecordConn(src, "", Key('a'), Key('b')))->Method(), "chacha20-poly1305");
  // Method "none" takes empty keys, and the bytes written below reach the wire without any
  // framing.
  auto none = NewRecordConn(src, "none", {}, {});
  ASSERT_TRUE(none);
  RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await (*none)->Write(AsBytes("plain")));
    EXPECT_EQ(src->written, "plain");
    // The name is not checked on creation; the error appears with the first write, when a cipher
    // has to be built.
    auto bogus = NewRecordConn(src, "rot13", Key('a'), Key('b'));
    CO_ASSERT_TRUE(bogus);
    auto w = co_await (*bogus)->Write(AsBytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "unsupported cipher: rot13");
  });
}

// Without the reset in Rekey the second frame would be refused as a replayed epoch, since 3 is
// less than 50. It is sealed under Key('t'), the new receive key, so the test also shows that the
// cipher made from Key('s') is no longer used.
TEST(SudokuRecord, RekeyAcceptsAnyFirstPosition) {
  const std::string m = "chacha20-poly1305";
  RunTask([&]() -> netio::Task<void> {
    auto src = std::make_shared<ScriptConn>(
        std::deque<std::string>{Frame(Key('s'), m, 50, 9, "one"), Frame(Key('t'), m, 3, 1, "two")});
    auto rc = NewRecordConn(src, m, Key('r'), Key('s'));
    std::vector<std::byte> buf(100);
    CO_ASSERT_TRUE(co_await (*rc)->Read(buf));
    CO_ASSERT_TRUE((*rc)->Rekey(Key('u'), Key('t')));
    auto n = co_await (*rc)->Read(buf);
    CO_ASSERT_TRUE(n);  // epoch 3 after 50: accepted as the first record under the new keys
    EXPECT_EQ(AsString(std::span(buf).first(*n)), "two");
  });
}

TEST(SudokuPoints, RecoverPublicKeyForms) {
  // Writes v little-endian into the first eight of 32 bytes, so scalar(1) is 01 followed by 31
  // zero bytes.
  auto scalar = [](uint64_t v) {
    std::vector<uint8_t> s(32);
    for (int i = 0; i < 8; ++i) s[i] = uint8_t(v >> (8 * i));
    return utils::EncodeHex(s);
  };
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  // One times the base point must be the base point itself, which checks the scalar's byte order
  // as well: read big-endian, this would be a huge number.
  auto one = RecoverPublicKey(scalar(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(EncodePoint(*one), base);
  auto two = RecoverPublicKey(scalar(2));
  // The two halves are added, 1 + 1 = 2, so the split form must give the same point as the single
  // scalar 2.
  auto split = RecoverPublicKey(scalar(1) + scalar(1));
  ASSERT_TRUE(two && split);
  EXPECT_EQ(*two, *split);
  // (L - 1) + 2 = 1 modulo the order.
  const std::string lMinus1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  auto wrapped = RecoverPublicKey(lMinus1 + scalar(2));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(EncodePoint(*wrapped), base);
  // The order itself is the smallest value that is refused, one above the lMinus1 accepted just
  // before.
  const std::string l = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  auto bad = RecoverPublicKey(l);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid scalar: "));
  // A bad second half is reported as k, which tells it apart from a bad first half.
  auto badK = RecoverPublicKey(scalar(1) + l);
  ASSERT_FALSE(badK);
  EXPECT_TRUE(badK.error().Message().starts_with("invalid scalar k: "));
  // 33 bytes, valid hex but neither of the two accepted lengths.
  auto len = RecoverPublicKey(scalar(1) + "00");
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().Message(), "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  EXPECT_FALSE(RecoverPublicKey("zz"));
}

TEST(SudokuPoints, DecodeAcceptsCurvePointsOnly) {
  // Encodes the decoded point again, so a comparison shows the canonical form and not just that
  // the input was accepted.
  auto dec = [](const std::string& hex) -> std::string {
    auto raw = utils::DecodeHex(hex);
    auto p = DecodePoint(*raw);
    return p ? EncodePoint(*p) : "none";
  };
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  EXPECT_EQ(dec(base), base);
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  EXPECT_EQ(dec(identity), identity);
  // y = p + 1 is a non-canonical encoding of the identity.
  EXPECT_EQ(dec("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), identity);
  // x = 0 with the sign bit set is no point.
  EXPECT_EQ(dec("0100000000000000000000000000000000000000000000000000000000000080"), "none");
  // y = 2 has no x on the curve.
  EXPECT_EQ(dec("0200000000000000000000000000000000000000000000000000000000000000"), "none");
}

// The layout as the protocol states it, checked with OpenSSL alone: the epoch key is
// HMAC-SHA256(base, label | method | epoch big-endian), its first 16 bytes for AES-128-GCM; a
// frame is L, epoch and sequence number (nonce and associated data), then the sealed chunk.
TEST(SudokuRecord, FramesFollowTheLayoutByHand) {
  const auto base = Key('k');
  // Builds the epoch key apart from deriveEpochKey, sharing only the label constant with it.
  auto hmacKey = [&](uint32_t epoch, const std::string& method) {
    std::string msg = std::string(kEpochKeyLabel) + method;
    for (int i = 0; i < 4; ++i) msg += char(epoch >> (24 - 8 * i));
    unsigned char out[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), base.data(), int(base.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
         out, &n);
    return std::string(reinterpret_cast<char*>(out), 32);  // AES-128-GCM keys with the first 16
  };
  for (const std::string method : {"aes-128-gcm", "chacha20-poly1305"}) {
    // A fixed epoch with four different bytes would expose a wrong byte order in the derivation.
    const auto k = deriveEpochKey(base, 0x01020304, method);
    EXPECT_EQ(AsString(k), hmacKey(0x01020304, method)) << method;
    const std::string frame = RunTask([&]() -> netio::Task<std::string> {
      auto sink = std::make_shared<WritesConn>();
      auto rc = NewRecordConn(sink, method, base, Key('r'));
      EXPECT_TRUE(rc);
      EXPECT_TRUE(co_await (*rc)->Write(AsBytes("fixture bytes")));
      co_return sink->written;
    });
    // The plaintext has 13 bytes, so the frame has 43 and its length field says 41.
    ASSERT_EQ(frame.size(), 2u + 12 + 13 + 16) << method;
    EXPECT_EQ((size_t(uint8_t(frame[0])) << 8) | uint8_t(frame[1]), 12u + 13 + 16);
    // The writer chose its epoch at random, so the key has to be derived from the epoch found in
    // the frame.
    const std::string key = hmacKey(EpochOf(frame), method);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto* header = reinterpret_cast<const unsigned char*>(frame.data() + 2);
    // The 12 header bytes go in as the nonce here and again as associated data below. The key
    // buffer holds 32 bytes, of which AES-128-GCM reads the first 16.
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, method == "aes-128-gcm" ? EVP_aes_128_gcm() : EVP_chacha20_poly1305(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), header),
              1);
    int n = 0;
    ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, header, 12), 1);
    unsigned char plain[13];
    ASSERT_EQ(EVP_DecryptUpdate(ctx, plain, &n, header + 12, 13), 1);
    // The remaining 16 bytes are the tag. It is copied into a mutable string because the control
    // call takes a non-const pointer.
    std::string tag = frame.substr(2 + 12 + 13);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()), 1);
    // n holds the 13 bytes already decrypted, so the output pointer is the end of plain; for these
    // ciphers the final step writes nothing and only checks the tag.
    EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain + n, &n), 1) << method;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 13), "fixture bytes") << method;
  }
}

}  // namespace
}  // namespace zelk::sudoku
