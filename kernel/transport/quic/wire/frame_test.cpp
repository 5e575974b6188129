/*
 * Checks the frame codec from three sides: encoding and parsing, refusal of bad input, and the
 * rules on where a frame may travel. The round-trip test feeds a list of sample frames through
 * writer and parser one at a time, then as one payload. The refusal test runs hex payloads through
 * the whole-payload parser and compares error codes. The last test asks two predicates about
 * packet types and acknowledgement, without encoding anything.
 */
#include "kernel/transport/quic/wire/frame.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/wire/test_hex.h"

namespace zelk::quic::wire {
namespace {

const Bytes kData = {'h', 'e', 'l', 'l', 'o'};

// Sample frames for the round trip, where position matters. The test reads index 0 as PADDING and
// index 2 as the ACK, and it treats the last two entries as frames without a length. Add new
// samples before those two and after the ACK.
std::vector<Frame> EveryFrame() {
  NewConnectionIdFrame ncid;
  ncid.sequence = 7;
  // Has to stay at or below sequence, since the parser refuses a frame that retires beyond its own
  // number.
  ncid.retire_prior_to = 3;
  // 20 bytes, the longest connection ID a frame may carry; 21 is among the refused cases below.
  ncid.cid = ConnectionId(Hex("0102030405060708090a0b0c0d0e0f1011121314"));
  ncid.reset_token.fill(0xab);
  AckFrame ack;
  ack.ack_delay = 1234;
  // Each pair is smallest, largest, and the ranges run downwards without touching. The wire holds
  // differences: after 90 to 100, the range 50 to 80 is a gap of 90 - 80 - 2 = 8 and a length of
  // 30. The final {0, 0} covers packet number 0, the lowest possible.
  ack.ranges = {{90, 100}, {50, 80}, {0, 0}};
  AckFrame ecn = ack;
  ecn.ecn = true;
  ecn.ect0 = 5;
  // Large enough to need a four-byte varint, while ect0 fits in one byte, so the counts are
  // written in different widths.
  ecn.ce = 1u << 20;
  return {
      PaddingFrame{3},
      PingFrame{},
      ack,
      ecn,
      ResetStreamFrame{4, 0x10c, uint64_t{1} << 40},
      StopSendingFrame{8, 0},
      CryptoFrame{70000, kData},
      NewTokenFrame{kData},
      StreamFrame{0, 0, kData, false, false},
      StreamFrame{(1u << 20) + 1, 99999, kData, true, false},
      StreamFrame{3, 1, {}, true, false},
      MaxDataFrame{kMaxVarint},
      MaxStreamDataFrame{2, 65536},
      MaxStreamsFrame{true, kMaxStreams},
      MaxStreamsFrame{false, 100},
      DataBlockedFrame{1},
      StreamDataBlockedFrame{6, 2},
      StreamsBlockedFrame{false, 3},
      ncid,
      RetireConnectionIdFrame{12},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{false, 0x0a, 0x08, "bad stream"},
      ConnectionCloseFrame{true, 0x100, 0, ""},
      HandshakeDoneFrame{},
      DatagramFrame{kData, false},
      StreamFrame{9, 0, kData, false, true},  // no length: must be last in the payload
      DatagramFrame{kData, true},
  };
}

// Frames compare through their encoding: a frame that parses back to the same bytes and type
// is the same frame.
TEST(Frame, EveryTypeRoundTripsInOnePayload) {
  const auto frames = EveryFrame();
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes one;
    WriteFrame(one, frames[i]);
    // FrameSize computes the size separately from WriteFrame, so a change to one encoding has to
    // be made in both.
    EXPECT_EQ(one.size(), FrameSize(frames[i]));
    Reader r(one);
    auto parsed = ParseFrame(r);
    ASSERT_TRUE(parsed) << parsed.error().reason;
    // The parser must consume exactly what was written; a leftover byte would be taken as the
    // start of the next frame.
    EXPECT_TRUE(r.Empty());
    // The index tells only which struct the variant holds. FrameType also tells apart forms of one
    // struct, such as ACK with and without ECN counts.
    EXPECT_EQ(parsed->index(), frames[i].index());
    EXPECT_EQ(FrameType(*parsed), FrameType(frames[i]));
    Bytes again;
    WriteFrame(again, *parsed);
    EXPECT_EQ(again, one);
  }
  // All but the length-less last ones back to back, then the two length-less ones cannot
  // both be in one payload: the stream frame would swallow the datagram.
  Bytes payload;
  for (size_t i = 0; i + 2 < frames.size(); ++i) WriteFrame(payload, frames[i]);
  // One frame without a length may still close the payload, because it runs to the end. The
  // payload therefore holds one frame fewer than the list.
  WriteFrame(payload, frames.back());
  auto all = ParseFrames(payload);
  ASSERT_TRUE(all) << all.error().reason;
  EXPECT_EQ(all->size(), frames.size() - 1);
  const auto& ack = std::get<AckFrame>((*all)[2]);
  ASSERT_EQ(ack.ranges.size(), 3u);
  EXPECT_EQ(ack.Largest(), 100u);
  EXPECT_EQ(ack.ranges[1].smallest, 50u);
  EXPECT_EQ(ack.ranges[2].largest, 0u);
  // Three zero bytes come back as a single PADDING frame of length 3, not as three frames, which
  // also keeps the later indexes aligned with the list.
  EXPECT_EQ(std::get<PaddingFrame>((*all)[0]).length, 3u);
}

// The ACK rows show the arithmetic. In 0205000006 the largest is 5 and the first range reaches
// back 6, so it falls below zero. In 020a0001050305 the first range is 10 down to 5, a gap of 3
// puts the next one at 5 - 3 - 2 = 0, and its length of 5 goes below zero. In the 2^62-1 rows the
// offset is already the maximum and one byte of data follows.
TEST(Frame, MalformedFramesAreRefusedWithTheirCode) {
  using enum TransportErrorCode;
  struct Case {
    std::string hex;
    TransportErrorCode code;
    const char* why;
  } cases[] = {
      {"", kProtocolViolation, "empty payload"},
      {"4001", kProtocolViolation, "PING type in two bytes"},
      {"21", kFrameEncodingError, "unknown type"},
      {"02", kFrameEncodingError, "ACK truncated"},
      {"0205000006", kFrameEncodingError, "first ACK range below zero"},
      {"020a00010500", kFrameEncodingError, "ACK count larger than its ranges"},
      {"020a0001050305", kFrameEncodingError, "second ACK range below zero"},
      {"030a0000000000", kFrameEncodingError, "ECN counts truncated"},
      {"0600056869", kFrameEncodingError, "CRYPTO length beyond the payload"},
      {"06ffffffffffffffff0161", kFrameEncodingError, "CRYPTO beyond 2^62-1"},
      {"0e00ffffffffffffffff0161", kFrameEncodingError, "STREAM beyond 2^62-1"},
      {"0700", kFrameEncodingError, "empty NEW_TOKEN"},
      {"12d000000000000001", kFrameEncodingError, "MAX_STREAMS above 2^60"},
      {"17d000000000000001", kFrameEncodingError, "STREAMS_BLOCKED above 2^60"},
      {"18010000", kFrameEncodingError, "NEW_CONNECTION_ID length 0"},
      {"18010015", kFrameEncodingError, "NEW_CONNECTION_ID length 21"},
      {"1801020401020304000102030405060708090a0b0c0d0e0f", kFrameEncodingError, "retire prior to beyond sequence"},
      {"1a01020304", kFrameEncodingError, "PATH_CHALLENGE truncated"},
      {"1c0a0005616263", kFrameEncodingError, "reason longer than the frame"},
      {"310568656c6c", kFrameEncodingError, "DATAGRAM length beyond the payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = ParseFrames(Hex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<uint64_t>(c.code));
    // The error must also convert to the general Error type with some text for the log.
    EXPECT_FALSE(r.error().ToError().Message().empty());
  }
}

TEST(Frame, PermittedPacketTypesFollowRfc9000Table3) {
  using P = PacketType;
  // There is no Handshake column: the loop checks Handshake packets against the Initial one, so a
  // frame whose permissions differ between the two cannot be expressed here.
  struct Case {
    Frame frame;
    bool initial, zero_rtt, one_rtt;
  } cases[] = {
      {PaddingFrame{}, true, true, true},
      {PingFrame{}, true, true, true},
      {AckFrame{0, {{0, 0}}}, true, false, true},
      {CryptoFrame{0, kData}, true, false, true},
      {ConnectionCloseFrame{false, 1, 0, ""}, true, true, true},
      {ConnectionCloseFrame{true, 1, 0, ""}, false, true, true},
      {NewTokenFrame{kData}, false, false, true},
      {HandshakeDoneFrame{}, false, false, true},
      {PathResponseFrame{}, false, false, true},
      {StreamFrame{0, 0, kData}, false, true, true},
      {DatagramFrame{kData}, false, true, true},
      {MaxDataFrame{1}, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FrameType(c.frame));
    EXPECT_EQ(FrameAllowed(c.frame, P::kInitial), c.initial);
    EXPECT_EQ(FrameAllowed(c.frame, P::kHandshake), c.initial);
    EXPECT_EQ(FrameAllowed(c.frame, P::kZeroRtt), c.zero_rtt);
    EXPECT_EQ(FrameAllowed(c.frame, P::kOneRtt), c.one_rtt);
  }
  // ACK and PADDING must not ask for an acknowledgement; otherwise two endpoints could go on
  // acknowledging each other's ACKs without end.
  EXPECT_FALSE(AckEliciting(AckFrame{0, {{0, 0}}}));
  EXPECT_FALSE(AckEliciting(PaddingFrame{}));
  EXPECT_TRUE(AckEliciting(PingFrame{}));
}

}  // namespace
}  // namespace zelk::quic::wire
