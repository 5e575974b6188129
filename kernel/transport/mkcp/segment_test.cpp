// The derived numbers of the options, the wire forms of the three segment kinds, and the
// round-trip and control-window arithmetic.
#include <gtest/gtest.h>

#include "kernel/transport/mkcp/config.h"
#include "kernel/transport/mkcp/round_trip.h"
#include "kernel/transport/mkcp/segment.h"

namespace zelk::mkcp {
namespace {

// The vector gets its full size first, because Serialize fills a span of exactly ByteSize(s) bytes
// and cannot grow it.
std::vector<std::byte> Wire(const Segment& s) {
  std::vector<std::byte> out(ByteSize(s));
  Serialize(s, out);
  return out;
}

// Spaces may stand between byte pairs but not inside one, and a lone last digit is dropped.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // Together with the loop's += 2 this moves on by one character. On a leading space i wraps
      // below zero and back to 1, which is well defined for size_t.
      --i;
      continue;
    }
    out.push_back(std::byte(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(MkcpConfig, DerivedNumbers) {
  struct Case {
    Config cfg;
    uint32_t rate, uplink, downlink, queue;
  };
  // The second row can be checked by hand, rounding down: 1000 / 20 = 50 flushes a second, 100 *
  // 2^20 / 1400 / 50 = 1497 segments per flush, and 2^20 / 1400 = 748 queued segments.
  const Case cases[] = {
      {Config{}, 20, 194, 776, 1553},
      {Config{.MTU = 1400, .TTI = 20, .UplinkCapacity = 100, .DownlinkCapacity = 100, .WriteBuffer = 1 << 20}, 50, 1497,
       1497, 748},
      // More flushes a second: fewer segments per flush.
      {Config{.TTI = 20}, 50, 77, 310, 1553},
      // A TTI above a second: one flush a second rather than a division by zero.
      {Config{.TTI = 20000}, 1, 3883, 15534, 1553},
      // A capped MTU, and windows at their floor of 8 segments.
      {Config{.MTU = 65535, .TTI = 10, .UplinkCapacity = 1}, 100, 8, 8, 32},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cfg.FlushRate(), c.rate);
    EXPECT_EQ(c.cfg.UplinkWindow(), c.uplink);
    EXPECT_EQ(c.cfg.DownlinkWindow(), c.downlink);
    EXPECT_EQ(c.cfg.SendQueueLimit(), c.queue);
  }
  EXPECT_EQ(Config{.MTU = 70000}.EffectiveMTU(), Config::kMaxMTU);
}

TEST(MkcpSegment, WireFormsReadBack) {
  DataSegment d;
  d.conv = 0x1234;
  d.option = kOptionDraining;
  d.timestamp = 0x01020304;
  d.number = 7;
  d.sendingNext = 5;
  d.payload = buf::Buffer::New(3);
  d.payload.Write(std::as_bytes(std::span("abc", 3)));
  // 18 fixed bytes and 3 of payload: the length field 0003 stands just before the text, and
  // timeout and transmit do not appear.
  EXPECT_EQ(Wire(Segment(std::move(d))), Hex("1234 01 01 01020304 00000007 00000005 0003 616263"));

  AckSegment a;
  a.conv = 1;
  a.receivingWindow = 800;
  a.receivingNext = 24;
  a.timestamp = 99;
  a.numbers = {24, 26};
  const auto ack = Wire(Segment(a));
  // 17 + 2 * 4 = 25 bytes: 800 is 0x320, 99 is 0x63, and the single byte 02 counts the numbers
  // that follow.
  EXPECT_EQ(ack, Hex("0001 00 00 00000320 00000018 00000063 02 00000018 0000001a"));
  auto back = ReadSegment(ack);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, ack.size());
  auto& ra = std::get<AckSegment>(back->first);
  EXPECT_EQ(ra.receivingWindow, 800u);
  EXPECT_EQ(ra.numbers, (std::vector<uint32_t>{24, 26}));

  CmdOnlySegment c{.conv = 9, .cmd = kCommandPing, .option = 0, .sendingNext = 3, .receivingNext = 4, .peerRTO = 300};
  EXPECT_EQ(Wire(Segment(c)), Hex("0009 03 00 00000003 00000004 0000012c"));
}

TEST(MkcpSegment, ReadingEdges) {
  struct Case {
    const char* name;
    std::string hex;
    int command;  // -1: nothing read
    size_t used;
  };
  // A whole segment reports only its own bytes, so 18 + 2 = 20 leaves the three stray ones for the
  // next read. A segment that promises more than is there yields nothing: two numbers need 17 + 8
  // = 25 bytes, but that row has 21.
  const Case cases[] = {
      {"data and three stray bytes", "0001 01 00 00000000 00000000 00000000 0002 6869 aabbcc", kCommandData, 20},
      {"empty payload", "0001 01 00 00000000 00000001 00000000 0000", kCommandData, 18},
      {"payload cut short", "0001 01 00 00000000 00000001 00000000 0005 6869", -1, 0},
      {"command 7 is command-only", "0001 07 00 00000000 00000000 00000000", 7, 16},
      {"command-only cut short", "0001 02 00 00000000 00000000 000000", -1, 0},
      {"ack without its numbers", "0001 00 00 00000000 00000000 00000000 02 00000001", -1, 0},
      {"ack of none", "0001 00 00 00000000 00000000 00000000 00", kCommandAck, 17},
      {"three bytes", "000101", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Hex(c.hex);
    auto s = ReadSegment(in);
    // Rows that expect nothing stop here, so their used value of 0 is not compared.
    if (c.command < 0) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(CommandOf(s->first), c.command);
    EXPECT_EQ(s->second, c.used);
  }
  auto empty = ReadSegment(Hex("0001 01 00 00000000 00000001 00000000 0000"));
  EXPECT_TRUE(std::get<DataSegment>(empty->first).payload.IsEmpty());
}

TEST(MkcpRoundTrip, TimeOutFollowsTheSamples) {
  RoundTrip rt(50);
  ASSERT_TRUE(rt.Update(80));
  EXPECT_EQ(rt.srtt, 80u);
  EXPECT_EQ(rt.variation, 40u);
  // (80 + 4 * 40) * 5 / 4 = 300.
  EXPECT_EQ(rt.rto, 300u);
  // A sample with the top bit set is refused and must leave the time-out as it was.
  EXPECT_FALSE(rt.Update(0x80000000u));
  EXPECT_EQ(rt.rto, 300u);
  // Small samples keep srtt at its floor, the TTI.
  for (int i = 0; i < 50; ++i) rt.Update(1);
  EXPECT_EQ(rt.srtt, 50u);
  // The distance between the floor of 50 and the sample of 1.
  EXPECT_EQ(rt.variation, 49u);
  EXPECT_EQ(rt.rto, (50 + 4 * 49) * 5 / 4);

  RoundTrip slow(50);
  slow.Update(20000);
  // By the arithmetic of the first sample this would be (20000 + 4 * 10000) * 5 / 4 = 75000, so
  // 12500 is the upper bound at work.
  EXPECT_EQ(slow.rto, 12500u);
  uint32_t sample = 1;
  for (int i = 0; i < 1000; ++i) {
    sample = sample * 1103515245u + 12345u;
    // The shift clears the top bit, so no sample is as large as the one refused above. The
    // sequence is the same on each run, as unsigned overflow wraps.
    slow.Update(sample >> 1);
    ASSERT_LE(slow.rto, 12500u);
  }
}

TEST(MkcpRoundTrip, ControlWindowStaysInItsBounds) {
  struct Case {
    uint32_t window, rate, want;
  };
  const Case cases[] = {
      {100, 15, 75}, {100, 50, 75}, {100, 5, 125}, {100, 0, 125},   {100, 10, 100},
      {18, 20, 16},  {380, 0, 388}, {10, 10, 16},  {1000, 10, 388},
  };
  // With 194 as the last argument the results lie between 16 and 2 * 194 = 388. A rate of 15 or
  // more takes a quarter off (100 to 75), 5 or less adds a quarter (100 to 125), and 10 changes
  // nothing. The bounds come last: 18 * 3 / 4 = 13 becomes 16, and 380 * 5 / 4 = 475 becomes 388.
  for (const auto& c : cases)
    EXPECT_EQ(ControlWindowAfterLoss(c.window, c.rate, 194), c.want) << c.window << "/" << c.rate;
}

}  // namespace
}  // namespace zelk::mkcp
