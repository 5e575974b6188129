// The control packet codecs: sizes of the smallest packets, round trips, the key id's three
// bits, every refusal with its text, and a cryptor's hand-off.
#include "kernel/transport/openvpn/packet.h"

#include <gtest/gtest.h>

namespace zelk::transport::openvpn {
namespace {

constexpr SessionID kOurs{1, 2, 3, 4, 5, 6, 7, 8};
constexpr SessionID kTheirs{9, 10, 11, 12, 13, 14, 15, 16};

TEST(OpenVPNPacket, OpcodeNamesAndKinds) {
  EXPECT_EQ(String(Opcode::P_CONTROL_HARD_RESET_CLIENT_V2), "P_CONTROL_HARD_RESET_CLIENT_V2");
  EXPECT_EQ(String(Opcode::P_DATA_V2), "P_DATA_V2");
  EXPECT_EQ(String(static_cast<Opcode>(0)), "P_UNKNOWN");
  EXPECT_EQ(String(static_cast<Opcode>(12)), "P_UNKNOWN");
  // 32 values are all that the five opcode bits can carry, so unassigned opcodes are covered too.
  for (int v = 0; v < 32; ++v) {
    const auto op = static_cast<Opcode>(v);
    const bool control = v >= 1 && v <= 11 && v != 6 && v != 9;
    EXPECT_EQ(IsControl(op), control) << v;
    EXPECT_EQ(HasMessageID(op), control && v != 5) << v;
  }
}

TEST(OpenVPNPacket, SmallestPacketsAndRoundTrips) {
  // Message id 77 and payload {1, 2} are set on purpose, to show that an acknowledgement leaves
  // them out.
  ControlPacket ack{Opcode::P_ACK_V1, 0, kOurs, {}, {}, 77, {1, 2}};
  auto plain = ack.EncodePlain();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, Bytes{0});  // no message id, no payload, whatever the record holds
  auto whole = Encode(ack, nullptr, 0, 0);
  ASSERT_TRUE(whole);
  // 9 header bytes and the acknowledgement count, which is also the least the decoder accepts
  // without a cryptor.
  EXPECT_EQ(whole->size(), 10u);

  ControlPacket empty{Opcode::P_CONTROL_V1, 9, kOurs, {}, {}, 5, {}};
  auto e = Encode(empty, nullptr, 0, 0);
  ASSERT_TRUE(e);
  // 9 header bytes, a zero acknowledgement count and a 4-byte message id.
  EXPECT_EQ(e->size(), 14u);
  EXPECT_EQ((*e)[0], 4 << 3 | 1);  // key id 9 goes out as 1
  auto back = DecodeControlPacket(nullptr, *e);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->packet.keyID, 1);
  EXPECT_EQ(back->packet.messageID, 5u);
  EXPECT_TRUE(back->packet.payload.empty());

  // The id 0xfffffffe has its top bit set, so a sign error in the 32-bit conversion would show up
  // in the round trip.
  ControlPacket full{Opcode::P_CONTROL_V1, 2, kOurs, {1, 0xfffffffe, 3}, kTheirs, 0x01020304, {0xde, 0xad}};
  auto f = Encode(full, nullptr, 0, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 9 + 1 + 12 + 8 + 4 + 2u);
  // Byte 9 is the count, so the first id, 1, takes bytes 10 to 13 as 0, 0, 0, 1.
  EXPECT_EQ((*f)[10], 0);  // big-endian ack ids
  EXPECT_EQ((*f)[13], 1);
  auto d = DecodeControlPacket(nullptr, *f);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->packet.opcode, Opcode::P_CONTROL_V1);
  EXPECT_EQ(d->packet.localSession, kOurs);
  EXPECT_EQ(d->packet.ackIDs, (std::vector<uint32_t>{1, 0xfffffffe, 3}));
  EXPECT_EQ(d->packet.ackRemoteSession, kTheirs);
  EXPECT_EQ(d->packet.messageID, 0x01020304u);
  EXPECT_EQ(d->packet.payload, (Bytes{0xde, 0xad}));

  ControlPacket acks{Opcode::P_ACK_V1, 0, kOurs, {7, 8}, kTheirs, 0, {}};
  auto a = DecodeControlPacket(nullptr, *Encode(acks, nullptr, 0, 0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->packet.ackIDs, (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(a->packet.ackRemoteSession, kTheirs);
}

TEST(OpenVPNPacket, Refusals) {
  // One id above kMaxAcks; the encoder refuses it and does not cut the list.
  ControlPacket nine{Opcode::P_ACK_V1, 0, kOurs, std::vector<uint32_t>(9, 1), kTheirs, 0, {}};
  EXPECT_EQ(nine.EncodePlain().error().Message(), "too many ack ids: 9");
  ControlPacket data{Opcode::P_DATA_V2, 0, kOurs, {}, {}, 0, {}};
  EXPECT_EQ(Encode(data, nullptr, 0, 0).error().Message(), "opcode P_DATA_V2 is not a control opcode");

  const Bytes header = {4 << 3, 1, 2, 3, 4, 5, 6, 7, 8};
  // Keeps the session bytes of header and replaces byte 0, so a case varies only in its opcode and
  // body.
  auto packet = [&](Bytes body, uint8_t op = 4) {
    Bytes p = header;
    p[0] = static_cast<uint8_t>(op << 3);
    p.insert(p.end(), body.begin(), body.end());
    return p;
  };
  // Each body stops at a different check. {9} is refused for its count before its length matters.
  // {2, 0, 0, 0, 1} has 5 bytes where two ids need 9. With one id 5 bytes are used, and the 3 left
  // are too few for a session. {0, 0, 0} leaves 2 bytes for a 4-byte message id. The last body has
  // 14 bytes, one more than the 13 of a one-id acknowledgement.
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {Bytes(header.begin(), header.end()), "control packet too short"},
      {packet({0, 0, 0, 0, 0}, 6), "opcode P_DATA_V1 is not a control opcode"},
      {packet({0, 0, 0, 0, 0}, 0), "opcode P_UNKNOWN is not a control opcode"},
      {packet({9}), "control ack array exceeds 8 entries"},
      {packet({2, 0, 0, 0, 1}), "control ack array truncated"},
      {packet({1, 0, 0, 0, 1, 1, 2, 3}), "control ack remote session truncated"},
      {packet({0, 0, 0}), "control message id truncated"},
      {packet({1, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0}, 5), "ack packet has trailing payload"},
  };
  for (const auto& c : cases) {
    auto d = DecodeControlPacket(nullptr, c.bytes);
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error().Message(), c.error);
  }
  // Called directly, since without a cryptor DecodeControlPacket refuses a packet with an empty
  // body earlier and with another text.
  EXPECT_EQ(DecodeControlPlain(Opcode::P_CONTROL_V1, {}).error().Message(), "control payload too short");
}

// A cryptor that keeps the header apart and passes the body through: the codec hands it the
// 9-byte header and the plain body, and takes back what it returns.
class Recorder final : public ControlCryptor {
 public:
  // Each of the two numbers is cut to one byte, so only values up to 255 survive the round trip.
  Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t netTime,
                     std::span<const uint8_t> plain) override {
    Bytes out(header.begin(), header.end());
    out.push_back(static_cast<uint8_t>(packetID));
    out.push_back(static_cast<uint8_t>(netTime));
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  Result<Unwrapped> Unwrap(std::span<const uint8_t> p) override {
    // Guards the slices below, which need the header and the two number bytes.
    if (p.size() < headerSize + 2) return Fail(Error("short"));
    return Unwrapped{Bytes(p.begin(), p.begin() + static_cast<long>(headerSize)), p[headerSize], p[headerSize + 1],
                     Bytes(p.begin() + static_cast<long>(headerSize) + 2, p.end())};
  }
  // Can be changed between wrapping and unwrapping, to hand the codec a header of the wrong
  // length.
  size_t headerSize = kControlHeaderSize;
};

TEST(OpenVPNPacket, ThroughACryptor) {
  Recorder r;
  ControlPacket p{Opcode::P_CONTROL_SOFT_RESET_V1, 3, kOurs, {4}, kTheirs, 6, {}};
  auto wire = Encode(p, &r, 11, 12);
  ASSERT_TRUE(wire);
  auto d = DecodeControlPacket(&r, *wire);
  ASSERT_TRUE(d);
  // 11 and 12 come back by way of the cryptor; the control packet itself has no field for them.
  EXPECT_EQ(d->packetID, 11u);
  EXPECT_EQ(d->netTime, 12u);
  EXPECT_EQ(d->packet.opcode, Opcode::P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ(d->packet.ackIDs, std::vector<uint32_t>{4});
  // The same bytes are now split one byte early. The codec refuses the 8-byte header at once,
  // before it looks at the shifted body.
  r.headerSize = 8;
  EXPECT_EQ(DecodeControlPacket(&r, *wire).error().Message(), "invalid control header length 8");
}

}  // namespace
}  // namespace zelk::transport::openvpn
