/*
 * Runs the grid and packed codecs over scripted in-memory connections: one helper of each pair
 * writes payloads and returns the wire bytes, the other feeds wire bytes back in chosen chunks.
 * Both directions share one table per layout, since a wire decodes only with the table that made
 * it. Clue choice, order and padding are random, so the tests check sizes, byte classes, bounds
 * and round trips, not fixed wire bytes.
 */
#include "kernel/transport/sudoku/obfs/sudoku/codec.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/sudoku/obfs/sudoku/packed.h"

namespace zelk::sudoku {
namespace {

using net::testconn::AsBytes;
using net::testconn::ReadAll;
using net::testconn::ScriptConn;
using zelk::testing::RunTask;

// Built on the first call and then shared. The entropy table below uses the same key and differs
// in its layout preference.
const TablePtr& AsciiTable() {
  static TablePtr t = *NewTableWithCustom("codec-key", "prefer_ascii", "");
  return t;
}
const TablePtr& EntropyTable() {
  static TablePtr t = *NewTableWithCustom("codec-key", "prefer_entropy", "");
  return t;
}

// Encodes payload through a Conn with the given padding and returns the wire bytes.
std::string Encode(const TablePtr& t, int pmin, int pmax, std::string_view payload) {
  return RunTask([&]() -> netio::Task<std::string> {
    auto sink = std::make_shared<ScriptConn>();
    auto c = NewConn(sink, t, pmin, pmax, false);
    auto r = co_await c->Write(AsBytes(payload));
    EXPECT_TRUE(r);
    co_return sink->written;
  });
}

std::string DecodeChunks(const TablePtr& t, std::deque<std::string> chunks, size_t readSize = 1000) {
  return RunTask([&]() -> netio::Task<std::string> {
    auto src = std::make_shared<ScriptConn>(std::move(chunks));
    // Padding bounds affect writes only, so the reading side passes zeros however the wire was
    // padded.
    auto c = NewConn(src, t, 0, 0, false);
    co_return co_await ReadAll(*c, readSize);
  });
}

TEST(SudokuCodec, PaddingBoundsShapeTheWire) {
  const std::string payload = "hello, grid world";
  for (const TablePtr* t : {&AsciiTable(), &EntropyTable()}) {
    std::string none = Encode(*t, 0, 0, payload);
    // A threshold of zero takes the path without padding: 17 payload bytes become 68 clue bytes.
    EXPECT_EQ(none.size(), 4 * payload.size());
    for (char c : none) EXPECT_TRUE((*t)->layout->isHint(uint8_t(c)));
    std::string full = Encode(*t, 100, 100, payload);
    // At 100 percent every chance pads: five chances and four clues per byte and one chance at the
    // end, 9 * 17 + 1 = 154.
    EXPECT_EQ(full.size(), 9 * payload.size() + 1);
    EXPECT_EQ(DecodeChunks(*t, {none}), payload);
    EXPECT_EQ(DecodeChunks(*t, {full}), payload);
  }
  // The ASCII layout writes printable text and newlines only.
  for (char c : Encode(AsciiTable(), 50, 80, std::string(300, '\xff') + "\x00\x01"))
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E));
}

TEST(SudokuCodec, PaddingThresholdClamps) {
  SudokuRand r(1);
  // Without a generator there is nothing to draw from, and the result is zero, which means no
  // padding.
  EXPECT_EQ(pickPaddingThreshold(nullptr, 10, 20), 0u);
  EXPECT_EQ(pickPaddingThreshold(&r, 0, 0), 0u);
  // 2^32 lies above every 32-bit draw, so padding is certain; this is why the threshold needs 64
  // bits.
  EXPECT_EQ(pickPaddingThreshold(&r, 100, 100), uint64_t(1) << 32);
  EXPECT_EQ(pickPaddingThreshold(&r, 250, 300), uint64_t(1) << 32);             // a maximum of 250 acts as 100
  EXPECT_EQ(pickPaddingThreshold(&r, 40, 10), 40 * (uint64_t(1) << 32) / 100);  // max raised to min
  EXPECT_EQ(pickPaddingThreshold(&r, -5, 0), 0u);
  for (int i = 0; i < 100; ++i) {
    // The draw is scaled as lo + ((hi - lo) * u >> 32) with u below 2^32, so it can equal the
    // lower bound but never reach the upper one.
    uint64_t t = pickPaddingThreshold(&r, 10, 30);
    EXPECT_GE(t, 10 * (uint64_t(1) << 32) / 100);
    EXPECT_LT(t, 30 * (uint64_t(1) << 32) / 100);
  }
}

TEST(SudokuCodec, SplitGroupsAndTinyBuffers) {
  // Three bytes make 12 clues, so most cuts fall inside a group and the reader must carry one to
  // three clues over to its next raw read.
  std::string wire = Encode(EntropyTable(), 30, 60, "abc");
  // Every cut of the wire decodes the same, and a reader of one byte gets it all.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    EXPECT_EQ(DecodeChunks(EntropyTable(), {wire.substr(0, cut), wire.substr(cut)}), "abc") << cut;
  }
  std::string big(5000, 'z');
  std::string bigWire = Encode(AsciiTable(), 10, 30, big);
  // With room for one byte a raw read asks for 9 * 1 + 64 = 73 bytes, which can hold up to 18
  // whole groups. One decoded byte goes to the caller, the others wait in the pending buffer.
  EXPECT_EQ(DecodeChunks(AsciiTable(), {bigWire}, 1), big);
  // The surplus of one raw read is served without another network read.
  RunTask([&]() -> netio::Task<void> {
    // Without padding this is 12 wire bytes, below the 73-byte limit, so the first read decodes
    // all three letters and keeps two of them pending.
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{Encode(AsciiTable(), 0, 0, "xyz")});
    auto c = NewConn(src, AsciiTable(), 0, 0, false);
    std::byte one[1];
    for (char want : std::string("xyz")) {
      auto n = co_await c->Read(one);
      CO_ASSERT_TRUE(n && *n == 1);
      EXPECT_EQ(char(one[0]), want);
    }
    EXPECT_EQ(src->reads, 1);
  });
}

TEST(SudokuCodec, UnknownClueSetFailsAndRecordingKeepsRawBytes) {
  // Four clues of one cell never determine a grid.
  const auto& l = *AsciiTable()->layout;
  std::string bad = {char(l.hintByte(0, 0)), char(l.hintByte(1, 0)), char(l.hintByte(2, 0)), char(l.hintByte(3, 0))};
  std::string good = Encode(AsciiTable(), 50, 50, "ok");
  RunTask([&]() -> netio::Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{good, " " + bad});
    auto c = NewConn(src, AsciiTable(), 0, 0, true);
    std::byte buf[16];
    auto n = co_await c->Read(buf);
    CO_ASSERT_TRUE(n);
    auto n2 = co_await c->Read(buf);
    CO_ASSERT_FALSE(n2);
    EXPECT_EQ(n2.error().Message(), "INVALID_SUDOKU_MAP_MISS");
    // Raw bytes are recorded before they are decoded, so the chunk that failed is kept too,
    // padding included.
    EXPECT_EQ(net::testconn::AsString(c->GetBufferedAndRecorded()), good + " " + bad);
    // Stopping also drops what was recorded so far.
    c->StopRecording();
    EXPECT_TRUE(c->GetBufferedAndRecorded().empty());
  });
}

TEST(SudokuCodec, CloseWriteWithoutHalfCloseSucceeds) {
  auto src = std::make_shared<ScriptConn>();
  auto c = NewConn(src, AsciiTable(), 0, 0, false);
  EXPECT_TRUE(c->CloseWrite());
  // The half close is skipped with success and must not turn into a full close of the connection
  // below.
  EXPECT_FALSE(src->closed);
}

// Packed downlink.

std::string PackedEncode(const TablePtr& t, int pmin, int pmax, std::vector<std::string> writes) {
  // All writes go through one connection, and Flush is not called, so the result shows what Write
  // sends by itself.
  return RunTask([&]() -> netio::Task<std::string> {
    auto sink = std::make_shared<ScriptConn>();
    auto c = std::make_shared<PackedConn>(sink, t, pmin, pmax);
    for (auto& w : writes) EXPECT_TRUE(co_await c->Write(AsBytes(w)));
    co_return sink->written;
  });
}

std::string PackedDecode(const TablePtr& t, std::deque<std::string> chunks, size_t readSize = 1000) {
  return RunTask([&]() -> netio::Task<std::string> {
    auto src = std::make_shared<ScriptConn>(std::move(chunks));
    auto c = std::make_shared<PackedConn>(src, t, 0, 0);
    co_return co_await ReadAll(*c, readSize);
  });
}

TEST(SudokuPacked, WireShapes) {
  for (const TablePtr* t : {&AsciiTable(), &EntropyTable()}) {
    const auto& l = *(*t)->layout;
    auto groups = [&](const std::string& w) {
      size_t n = 0;
      for (char c : w) n += l.isHint(uint8_t(c));
      return n;
    };
    // The marker is cast to char because the string holds chars: where char is signed, a marker of
    // 0x80 or more would otherwise match nothing.
    auto markers = [&](const std::string& w) { return std::count(w.begin(), w.end(), char(l.padMarker)); };
    // Three bytes are 24 bits, exactly four groups of six, so there are no filler bits and no
    // marker.
    std::string three = PackedEncode(*t, 0, 0, {"abc"});
    EXPECT_EQ(groups(three), 4u);
    EXPECT_EQ(markers(three), 0);
    // Forced padding: one or two up front, one after each gap of one or two bytes.
    EXPECT_GE(three.size(), 4u + 1 + 1);
    EXPECT_LE(three.size(), 4u + 2 + 3);
    // Eight bits need two groups, which hold 12; the marker tells the reader that the last 4 are
    // filler.
    std::string one = PackedEncode(*t, 0, 0, {"a"});
    EXPECT_EQ(groups(one), 2u);
    EXPECT_EQ(one.back(), char(l.padMarker));
    // Sixteen bits need three groups, which hold 18, so 2 bits are filler.
    std::string two = PackedEncode(*t, 0, 0, {"ab"});
    EXPECT_EQ(groups(two), 3u);
    EXPECT_EQ(two.back(), char(l.padMarker));
    // One byte then three bytes: the pad marker drops the filler bits.
    EXPECT_EQ(PackedDecode(*t, {PackedEncode(*t, 20, 40, {"a", "bcd"})}), "abcd");
  }
}

TEST(SudokuPacked, RoundTripsAnyCutsAndPadding) {
  std::string payload;
  // 7 is odd, so i * 7 + 3 runs through all 256 byte values before it repeats.
  for (int i = 0; i < 3000; ++i) payload += char(i * 7 + 3);
  // The writes are 1, 14, 1000 and 1985 bytes long. None is a multiple of three, so each ends with
  // bits that do not fill a group.
  std::vector<std::string> writes = {payload.substr(0, 1), payload.substr(1, 14), payload.substr(15, 1000),
                                     payload.substr(1015)};
  for (const TablePtr* t : {&AsciiTable(), &EntropyTable()}) {
    std::string wire = PackedEncode(*t, 30, 90, writes);
    EXPECT_EQ(PackedDecode(*t, {wire}), payload);
    EXPECT_EQ(PackedDecode(*t, {wire}, 1), payload);
    for (size_t cut : {size_t(1), size_t(2), size_t(5), wire.size() / 2, wire.size() - 1})
      EXPECT_EQ(PackedDecode(*t, {wire.substr(0, cut), wire.substr(cut)}), payload) << cut;
  }
  // Group 63 travels as a newline in the ASCII layout.
  std::string ones = PackedEncode(AsciiTable(), 0, 0, {"\xff\xff\xff"});
  // Three 0xff bytes are 24 one bits, that is four groups of value 63.
  EXPECT_NE(ones.find('\n'), std::string::npos);
  EXPECT_EQ(PackedDecode(AsciiTable(), {ones}), "\xff\xff\xff");
}

TEST(SudokuPacked, FlushAfterWriteSendsNothingWithoutPadding) {
  RunTask([&]() -> netio::Task<void> {
    auto sink = std::make_shared<ScriptConn>();
    auto c = std::make_shared<PackedConn>(sink, EntropyTable(), 0, 0);
    CO_ASSERT_TRUE(co_await c->Write(AsBytes("ab")));
    size_t before = sink->written.size();
    CO_ASSERT_TRUE(co_await c->Flush());
    // Write has already sent the last, partly filled group of "ab", so Flush finds no bits to
    // send.
    EXPECT_EQ(sink->written.size(), before);
  });
}

TEST(SudokuPacked, EndOfStreamMidGroupDropsHeldBits) {
  std::string wire = PackedEncode(EntropyTable(), 0, 0, {"abcd"});
  // Drop the trailing group and pad marker: the last byte's bits are incomplete.
  std::string cut = wire.substr(0, wire.size() - 2);
  // "abcd" is 32 bits in six groups. The five that remain hold 30 bits: three whole bytes and 6
  // bits that never become a byte.
  EXPECT_EQ(PackedDecode(EntropyTable(), {cut}), "abc");
}

}  // namespace
}  // namespace zelk::sudoku
