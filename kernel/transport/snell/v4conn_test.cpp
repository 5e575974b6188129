/*
 * Tests the version 4 stream at the level of its wire bytes. For the sending side, a V4Conn writes
 * into a recording connection and OpenFrames takes the result apart with its own parser. For the
 * receiving side, Forger seals headers that V4Writer would refuse to make, and ReadOnce feeds them
 * to a fresh V4Conn. Other tests let one V4Conn read what another wrote, or check the padding
 * functions directly. The expected sizes follow from the limits in v4conn.h.
 */
#include "kernel/transport/snell/v4conn.h"

#include <bit>

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/snell/cipher.h"
#include "kernel/transport/snell/padding.h"

namespace zelk::snell {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

const std::string kPsk = "snell-test-psk";

// Neighbouring bytes differ and the pattern repeats only after 256 bytes (7, 38, 69 and so on), so
// lost or swapped data shows up in a comparison.
std::vector<std::byte> BytePattern(size_t n) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i * 31 + 7);
  return b;
}

// Opens the frames of one written direction and reports (padding, payload) per frame.
struct Frame {
  size_t padding, payload;
};
// Walks the wire from the salt on, with one nonce for each header and one for each payload. With
// 300 bytes of padding and 1105 of payload the first frame spans offsets 16 to 1460. If data is
// given, the payloads are appended to it in order.
std::vector<Frame> OpenFrames(const std::string& wire, std::string* data = nullptr) {
  auto psk = AsBytes(kPsk);
  auto aead = *V4AEAD(psk, AsBytes(wire.substr(0, 16)));
  std::array<std::byte, 12> nonce{};
  std::vector<Frame> out;
  size_t at = 16;
  while (at < wire.size()) {
    std::string h = wire.substr(at, 23);
    auto hb = std::as_writable_bytes(std::span(h.data(), h.size()));
    EXPECT_TRUE(aead->Open(nonce, hb));
    shadowaead::IncrementNonce(nonce);
    size_t p = size_t(uint8_t(h[3])) << 8 | uint8_t(h[4]);
    size_t l = size_t(uint8_t(h[5])) << 8 | uint8_t(h[6]);
    at += 23;
    // An end-of-request frame is only its 23-byte header and uses no second nonce.
    if (l > 0) {
      std::string body = wire.substr(at, p + l + 16);
      // Repeats the exchange rule here instead of calling the production helper, so a change on
      // one side alone makes the opening fail. The tag takes part, hence l + 16.
      for (size_t j = 0; j < std::min(p, l + 16); j += 2) std::swap(body[j], body[p + j]);
      auto sealed = std::as_writable_bytes(std::span(body.data() + p, l + 16));
      EXPECT_TRUE(aead->Open(nonce, sealed));
      shadowaead::IncrementNonce(nonce);
      if (data) *data += body.substr(p, l);
      at += p + l + 16;
    }
    out.push_back({p, l});
  }
  return out;
}

// A peer's direction with hand-made headers, sealed under kPsk.
struct Forger {
  // Has to be declared before aead, whose initializer reads these 16 bytes as the salt. Frames are
  // appended behind them later.
  std::string wire = std::string(16, '\x05');
  shadowaead::AEADPtr aead = *V4AEAD(AsBytes(kPsk), AsBytes(wire));
  std::array<std::byte, 12> nonce{};
  // Seals any lengths without checking them, so the reader gets past authentication and must judge
  // the values. Nothing follows the header unless Frame adds it.
  void Header(size_t p, size_t l, uint8_t first = 4) {
    std::string h = {char(first), 0, 0, char(p >> 8), char(p), char(l >> 8), char(l)};
    // Makes room for the 16-byte tag behind the 7 header bytes.
    h.resize(23);
    aead->Seal(nonce, std::as_writable_bytes(std::span(h.data(), h.size())));
    shadowaead::IncrementNonce(nonce);
    wire += h;
  }
  void Frame(std::string_view payload) {
    Header(0, payload.size());
    std::string s(payload);
    s.resize(payload.size() + 16);
    aead->Seal(nonce, std::as_writable_bytes(std::span(s.data(), s.size())));
    shadowaead::IncrementNonce(nonce);
    wire += s;
  }
};

// Gives the result of the first Read only. The 20000-byte buffer exceeds 16383 + 16, so each valid
// frame without padding is opened in the buffer itself.
Result<std::string> ReadOnce(const std::string& wire, std::string psk = kPsk) {
  auto c = std::make_shared<V4Conn>(std::make_shared<ScriptConn>(std::deque<std::string>{wire}), AsBytes(psk));
  return zelk::testing::RunTask([&]() -> netio::Task<Result<std::string>> {
    std::vector<std::byte> b(20000);
    auto n = co_await c->Read(b);
    if (!n) co_return Fail(n.error());
    co_return AsString(std::span(b).first(*n));
  });
}

// The first limit is 1405 - 300 = 1105, the next 1105 + 1421 = 2526, and the remaining 5000 - 3631
// = 1369 bytes fit below the third.
TEST(V4Stream, FirstWriteGrowsFramesFromTheFirstSegment) {
  auto inner = std::make_shared<WritesConn>();
  auto c = std::make_shared<V4Conn>(inner, AsBytes(kPsk), V4Options{.initial_padding = 300});
  auto data = BytePattern(5000);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await c->Write(data);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5000u);
  });
  // One inner write per frame; the first carries the salt and the padding.
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{16 + 23 + 300 + 1105 + 16, 23 + 2526 + 16, 23 + 1369 + 16}));
  std::string got;
  auto frames = OpenFrames(inner->written, &got);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].padding, 300u);
  EXPECT_EQ(frames[1].padding, 0u);
  EXPECT_EQ(frames[0].payload, 1105u);
  EXPECT_EQ(frames[1].payload, 2526u);
  EXPECT_EQ(frames[2].payload, 1369u);
  EXPECT_EQ(got, AsString(data));
}

// With 256 bytes of padding the first limit is 1149 and the next 2570, although only 10 bytes were
// sent. After exactly 30 s the 3000 bytes therefore split into 2570 and 430. After 31 s the limits
// restart at 1421, then 2842, which leaves 737 of the 5000 bytes.
TEST(V4Stream, QuietForMoreThan30sStartsAgainFromOneSegment) {
  auto now = std::make_shared<TimePoint>(Clock::now());
  auto inner = std::make_shared<WritesConn>();
  auto c =
      std::make_shared<V4Conn>(inner, AsBytes(kPsk), V4Options{.now = [now] { return *now; }, .initial_padding = 256});
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await c->Write(BytePattern(10)));
    *now += std::chrono::seconds(30);  // 30 s exactly still continues the schedule
    CO_ASSERT_TRUE(co_await c->Write(BytePattern(3000)));
    *now += std::chrono::seconds(31);
    CO_ASSERT_TRUE(co_await c->Write(BytePattern(5000)));
  });
  std::vector<size_t> payloads;
  for (auto& f : OpenFrames(inner->written)) payloads.push_back(f.payload);
  EXPECT_EQ(payloads, (std::vector<size_t>{10, 2570, 430, 1421, 2842, 737}));
}

// The marker goes out as salt plus sealed header, 39 bytes, with no padding. As the salt has then
// been sent, the data frame after it carries no padding either.
TEST(V4Stream, EmptyWriteIsTheEndOfRequestFrame) {
  auto inner = std::make_shared<WritesConn>();
  auto c = std::make_shared<V4Conn>(inner, AsBytes(kPsk));
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await c->Write({});
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("after")));
  });
  EXPECT_EQ(inner->Sizes()[0], 16u + 23u);
  auto peer =
      std::make_shared<V4Conn>(std::make_shared<ScriptConn>(std::deque<std::string>{inner->written}), AsBytes(kPsk));
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(100);
    auto end = co_await peer->Read(b);
    CO_ASSERT_FALSE(end);
    // The marker reaches the reader as an error, so callers have to tell it apart from a broken
    // stream.
    EXPECT_TRUE(shadowaead::IsZeroChunk(end.error()));
    auto n = co_await peer->Read(b);  // the stream goes on after the marker
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(AsString(std::span(b).first(*n)), "after");
  });
}

TEST(V4Stream, HostileFramesEndTheStreamWithTheirError) {
  struct Case {
    const char* name;
    std::function<std::string()> wire;
    std::string psk;
    std::string error;
  };
  std::vector<Case> cases = {
      {"payload over the limit",
       [] {
         // No body follows this header, so the expected message also shows that the length is
         // refused before any body is read.
         Forger f;
         f.Header(0, 16384);
         return f.wire;
       },
       kPsk, "snell v4 frame too large"},
      {"padding over the limit",
       [] {
         Forger f;
         f.Header(16384, 10);
         return f.wire;
       },
       kPsk, "snell v4 frame too large"},
      {"empty payload with padding",
       [] {
         // Fails on the combination, since a zero length with zero padding would be the
         // end-of-request marker.
         Forger f;
         f.Header(5, 0);
         return f.wire;
       },
       kPsk, "snell v4 zero chunk with padding"},
      {"wrong header kind",
       [] {
         // The header is sealed with the right key, so it opens and only the check of its first
         // byte refuses it.
         Forger f;
         f.Header(0, 5, 3);
         return f.wire;
       },
       kPsk, "snell v4 invalid frame header"},
      {"forged payload",
       [] {
         // Flips a bit in the third sealed payload byte. The header still opens, so the failure
         // comes from the payload's own tag.
         Forger f;
         f.Frame("hello");
         f.wire[16 + 23 + 2] ^= 1;
         return f.wire;
       },
       kPsk, shadowaead::ErrOpen().Message()},
      {"wrong key",
       [] {
         // A different psk gives a different key, so the very first header already fails to open.
         Forger f;
         f.Frame("hello");
         return f.wire;
       },
       "other-psk", shadowaead::ErrOpen().Message()},
      {"truncated payload",
       [] {
         // The header announces 5 + 16 = 21 sealed bytes and only 18 arrive.
         Forger f;
         f.Frame("hello");
         f.wire.resize(f.wire.size() - 3);
         return f.wire;
       },
       kPsk, "unexpected EOF"},
      {"truncated salt", [] { return std::string(9, 'x'); }, kPsk, "unexpected EOF"},
  };
  for (auto& c : cases) {
    auto r = ReadOnce(c.wire(), c.psk);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // The same forged stream without damage is readable, so the refusals above come from the damage
  // and not from Forger.
  Forger ok;
  ok.Frame("hello");
  EXPECT_EQ(ReadOnce(ok.wire).value_or("?"), "hello");
}

// Write would cut the first frame at 1405 - 400 = 1005 bytes; a datagram of 3000 stays whole.
// 16383 is the largest accepted size, 16384 the first refused.
TEST(V4Stream, PacketFrameIsOneFrameAndRefusesOversizeBeforeTheWriter) {
  auto inner = std::make_shared<WritesConn>();
  auto c = std::make_shared<V4Conn>(inner, AsBytes(kPsk), V4Options{.initial_padding = 400});
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto big = co_await c->WritePacketFrame(BytePattern(16384));
    CO_ASSERT_FALSE(big);
    EXPECT_EQ(big.error().Message(), "snell v4 frame too large");
    EXPECT_TRUE(c->NeedHandshake());  // no writer yet
    auto n = co_await c->WritePacketFrame(BytePattern(3000));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3000u);
    CO_ASSERT_TRUE(co_await c->WritePacketFrame(BytePattern(16383)));
  });
  auto frames = OpenFrames(inner->written);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].padding, 400u);
  EXPECT_EQ(frames[0].payload, 3000u);
  EXPECT_EQ(frames[1].padding, 0u);
  EXPECT_EQ(frames[1].payload, 16383u);
}

TEST(V4Padding, BitCountPaddingHoldsExactlyItsOnes) {
  // Covers both ends of the range: 300 bytes hold 2400 bits, so 0 means no bit set and 2400 all of
  // them. 2401 is refused below.
  for (int64_t k : {0, 1, 700, 8 * 300 - 1, 8 * 300}) {
    std::vector<std::byte> pad(300);
    ASSERT_TRUE(MakeV4BitCountPadding(pad, k));
    int64_t ones = 0;
    for (auto b : pad) ones += std::popcount(uint8_t(b));
    EXPECT_EQ(ones, k);
  }
  std::vector<std::byte> pad(300);
  auto r = MakeV4BitCountPadding(pad, 8 * 300 + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "snell v4 invalid padding bit count");
}

TEST(V4Padding, BalancedPayloadIsPaddedTowardTheTargetRatio) {
  // A sealed payload with as many ones as zeros: the padded whole lands in [1.6, 1.7).
  std::vector<std::byte> sealed(400, std::byte{0x0F});
  std::vector<std::byte> pad(500);
  ASSERT_TRUE(MakeV4Padding(sealed, pad));
  int64_t ones = 400 * 4;
  for (auto b : pad) ones += std::popcount(uint8_t(b));
  double ratio = double(ones) / double(8 * 900 - ones);
  // The bounds are 0.01 wider than the range on each side.
  EXPECT_GE(ratio, 1.59);
  EXPECT_LT(ratio, 1.71);
}

// The padding is random here, so frame sizes vary and only the data is compared. WriteTo succeeds
// because ReadFrom ends without an end-of-request frame; a marker would have come back as an
// error.
TEST(V4Stream, CopiesBothWays) {
  auto inner = std::make_shared<WritesConn>();
  auto c = std::make_shared<V4Conn>(inner, AsBytes(kPsk));
  auto data = BytePattern(50000);
  ScriptConn src({AsString(data)});
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await c->ReadFrom(src);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 50000);
  });
  auto peer =
      std::make_shared<V4Conn>(std::make_shared<ScriptConn>(std::deque<std::string>{inner->written}), AsBytes(kPsk));
  WritesConn dst;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await peer->WriteTo(dst);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 50000);
  });
  EXPECT_EQ(dst.written, AsString(data));
}

}  // namespace
}  // namespace zelk::snell
