// Hysteria (version 1) messages against byte fixtures written from the protocol's layout, the
// splitting of large UDP messages and the one-slot reassembly with its drops.
#include "kernel/transport/hysteria/core/protocol.h"

#include <gtest/gtest.h>

namespace zelk::hysteria {
namespace {

// Spaces may stand between bytes but not inside a pair of digits. A single digit left at the end
// is ignored.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Compares the encoders with literal bytes rather than with the parsers, so a mistake made alike
// on both sides would still show.
TEST(HysteriaProtocol, HeadsMatchTheirFixtures) {
  EXPECT_EQ(*EncodeClientHello({0x0102030405060708, 1000, Bytes{'p', 'w'}}),
            Hex("03 0102030405060708 00000000000003e8 0002 7077"));
  EXPECT_EQ(EncodeClientHello({1, 2, {}})->size(), kHelloHeadSize);
  EXPECT_EQ(*EncodeClientRequest({true, "", 0}), Hex("01 0000 0000"));
  EXPECT_EQ(*EncodeClientRequest({false, "a.test", 443}), Hex("00 0006 612e74657374 01bb"));
  EXPECT_EQ(*EncodeServerResponse({true, 7, ""}), Hex("01 00000007 0000"));

  // The head is 19 bytes and the message 3, which makes the expected 22; the trailing ff is byte
  // 23.
  auto hello = ParseServerHello(Hex("02 0000000000000001 0000000000000002 0003 626164 ff"));
  ASSERT_TRUE(hello && *hello);
  EXPECT_FALSE((*hello)->value.ok);  // only the byte 1 accepts
  EXPECT_EQ((*hello)->value.recv_bps, 2u);
  EXPECT_EQ((*hello)->value.message, "bad");
  EXPECT_EQ((*hello)->consumed, 22u);  // the byte after the head stays with the caller

  auto resp = ParseServerResponse(Hex("01 0000002a 0000"));
  ASSERT_TRUE(resp && *resp);
  EXPECT_TRUE((*resp)->value.ok);
  EXPECT_EQ((*resp)->value.udp_session_id, 42u);
  EXPECT_EQ((*resp)->consumed, kResponseHeadSize);

  auto request = ParseClientRequest(Hex("00 0006 612e74657374 01bb"));
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->value.host, "a.test");
  EXPECT_EQ((*request)->value.port, 443);
}

TEST(HysteriaProtocol, HeadsWaitForTheirBytesAndRefuseOtherVersions) {
  const Bytes whole = *EncodeServerHello({true, 5, 6, "hello"});
  // Cuts the 19 + 5 = 24 bytes at every length from 0 to 23. Each cut has to be a success without
  // a value, since an error would make a caller give up on a head still arriving.
  for (size_t n = 0; n < whole.size(); ++n) {
    auto r = ParseServerHello(ByteView(whole).first(n));
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(*r) << n;
  }
  auto client = ParseClientHello(Hex("02 0000000000000000 0000000000000000 0000"));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), "hysteria: unsupported protocol version 2");
}

TEST(HysteriaProtocol, UDPMessagePacksAndChecksItsDataLength) {
  const Bytes payload = {1, 2, 3};
  UDPMessage m;
  m.session_id = 9;
  m.host = "1.2.3.4";
  m.port = 53;
  m.data = payload;
  const Bytes packed = m.Pack();
  // The header is 14 + 7 = 21 bytes with this host, and the three data bytes make 24. The message
  // id is 0 and the fragment count 1, the defaults of a whole message.
  EXPECT_EQ(packed, Hex("00000009 0007 312e322e332e34 0035 0000 00 01 0003 010203"));
  EXPECT_EQ(packed.size(), m.Size());
  auto back = Unpack(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "1.2.3.4");
  EXPECT_EQ(Bytes(back->data.begin(), back->data.end()), payload);
  EXPECT_EQ(back->data.data(), packed.data() + packed.size() - 3);  // a view, not a copy

  Bytes longer = packed;
  longer.push_back(0);
  // The length field says 3 while 4 bytes are left; the shorter copy below leaves 2.
  EXPECT_EQ(Unpack(longer).error().Message(), "invalid data length");
  Bytes shorter = packed;
  shorter.pop_back();
  EXPECT_EQ(Unpack(shorter).error().Message(), "invalid data length");
  // Ten bytes end inside the host: 4 for the session and 2 for the length leave 4 of the 7 needed.
  EXPECT_EQ(Unpack(ByteView(packed).first(10)).error().Message(), "hysteria: short UDP message");
}

TEST(HysteriaProtocol, FragmentsAndReassembly) {
  // One byte more than two full fragments, so that the count has to round up.
  Bytes payload(2 * 100 + 1);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  UDPMessage m;
  m.session_id = 1;
  m.host = "h";
  m.port = 1;
  m.msg_id = 7;
  m.data = payload;
  // With a one-byte host the header is 15 bytes, so max is 115 and each fragment has room for 100.
  const size_t max = m.HeaderSize() + 100;
  auto frags = FragUDPMessage(m, max);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  EXPECT_EQ((*frags)[2].data.size(), 1u);
  for (const auto& f : *frags) EXPECT_EQ(f.frag_count, 3);

  UDPMessage fits = m;
  // The exact size is the largest message that still goes out unsplit.
  auto one = FragUDPMessage(fits, fits.Size());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].frag_count, 1);
  // A limit equal to the header leaves no room for data and has to fail.
  EXPECT_FALSE(FragUDPMessage(m, m.HeaderSize()));

  // Out of order, with a duplicate: one whole message, in fragment order.
  Defragger d;
  // Feed takes its message by value, so the fragments can be fed again further down.
  EXPECT_FALSE(d.Feed((*frags)[1]));
  EXPECT_FALSE(d.Feed((*frags)[1]));
  EXPECT_FALSE(d.Feed((*frags)[0]));
  auto whole = d.Feed((*frags)[2]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Bytes(whole->data.begin(), whole->data.end()), payload);
  EXPECT_EQ(whole->frag_count, 1);
  EXPECT_FALSE(d.Feed((*frags)[2]));  // a late duplicate of the completed message

  // Interleaved messages reset the one slot: neither completes.
  UDPMessage other = m;
  other.msg_id = 8;
  auto others = FragUDPMessage(other, max);
  Defragger e;
  EXPECT_FALSE(e.Feed((*frags)[0]));
  EXPECT_FALSE(e.Feed((*others)[0]));
  // Message 7 starts afresh here, as message 8 had taken the slot. The next fragment brings it to
  // two of three, because its fragment 0 was lost in the switch.
  EXPECT_FALSE(e.Feed((*frags)[1]));
  EXPECT_FALSE(e.Feed((*frags)[2]));
  // A whole message passes at once and leaves the slot alone.
  UDPMessage single = m;
  single.msg_id = 0;
  EXPECT_TRUE(e.Feed(single));
  UDPMessage bad = (*frags)[0];
  // Index 5 is outside a count of 3, so the fragment is dropped before the slot is looked at.
  bad.frag_id = 5;
  EXPECT_FALSE(e.Feed(bad));
}

}  // namespace
}  // namespace zelk::hysteria
