// Fragments as they go on the wire, and back together through the defragger in any order;
// lost pieces are forgotten after ten seconds.
#include "kernel/transport/tuic/v5/fragment.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/transport/tuic/v5/defragger.h"
#include "kernel/transport/tuic/v5/test_support.h"

namespace zelk::tuic::v5 {
namespace {

using testing::Hex;
using testing::ShowHex;
using testing::Text;

// All tests share this one counter and move it only forward with +=, so a test may rely on
// differences between readings but not on the start value. It is atomic because the defragger is
// also fed from several threads.
struct FakeClock {
  static inline std::atomic<int64_t> seconds{1'700'000'000};
  static lru::WallTime now() { return lru::WallTime(std::chrono::seconds(seconds.load())); }
};
using TestDeFragger = BasicDeFragger<FakeClock>;

// The ids and the address are fixed, so two payloads of different length fall under the same
// defragger entry; one test below depends on that. The byte pattern repeats every 251 bytes, which
// does not divide 1170: the second piece starts at 1170 % 251 = 166 and the third at 2340 % 251 =
// 81, so pieces joined in the wrong order would not compare equal.
Packet Payload(size_t n) {
  Packet p;
  p.ASSOC_ID = 0x0102;
  p.PKT_ID = 0xa0b0;
  p.ADDR = Address{AddressTypeIPv4, Hex("08 08 08 08"), 53};
  p.DATA.resize(n);
  for (size_t i = 0; i < n; ++i) p.DATA[i] = std::byte(i % 251);
  return p;
}

std::vector<std::vector<std::byte>> Fragments(const Packet& p, size_t size) {
  std::vector<std::vector<std::byte>> sent;
  std::vector<std::byte> buf;
  // The span is only a view, so its bytes are copied before the callback returns.
  auto r = WriteFragments(p, size, buf, [&](std::span<const std::byte> b) -> Result<void> {
    sent.emplace_back(b.begin(), b.end());
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return sent;
}

// Decodes one datagram and checks that no bytes are left over. The gtest ASSERT macros need a void
// function, so a failed decode is recorded and an empty Packet returned.
Packet Read(const std::vector<std::byte>& wire) {
  ByteReader r(wire);
  auto p = ReadPacket(r);
  EXPECT_TRUE(p.has_value());
  EXPECT_EQ(r.Consumed(), wire.size());
  return p ? *p : Packet{};
}

TEST(TuicFragment, FragmentsOnTheWire) {
  auto p = Payload(5);
  // Five bytes in pieces of two give 2 + 2 + 1. Only fragment 0 carries the address; the later
  // ones have the single type byte ff in its place.
  auto sent = Fragments(p, 2);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], Hex("05 02 01 02 a0 b0 03 00 00 02 01 08 08 08 08 00 35 00 01")) << ShowHex(sent[0]);
  EXPECT_EQ(sent[1], Hex("05 02 01 02 a0 b0 03 01 00 02 ff 02 03")) << ShowHex(sent[1]);
  EXPECT_EQ(sent[2], Hex("05 02 01 02 a0 b0 03 02 00 01 ff 04")) << ShowHex(sent[2]);
}

TEST(TuicFragment, SizesAtTheRelayLimit) {
  struct Case {
    size_t payload;
    std::vector<size_t> sizes;
  };
  // One byte over the limit already costs a second fragment, and 2500 = 2 * 1170 + 160.
  const Case cases[] = {
      {1170, {1170}},
      {1171, {1170, 1}},
      {2500, {1170, 1170, 160}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto p = Payload(c.payload);
    auto sent = Fragments(p, MaxRelayPayloadV5);
    ASSERT_EQ(sent.size(), c.sizes.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      auto f = Read(sent[i]);
      EXPECT_EQ(f.DATA.size(), c.sizes[i]);
      EXPECT_EQ(f.FRAG_TOTAL, c.sizes.size());
      EXPECT_EQ(f.FRAG_ID, i);
      EXPECT_EQ(f.PKT_ID, p.PKT_ID);
      EXPECT_EQ(f.ASSOC_ID, p.ASSOC_ID);
      EXPECT_EQ(f.ADDR.TYPE, i == 0 ? AddressTypeIPv4 : AddressTypeNone);
    }
  }
}

TEST(TuicFragment, CountsThatCannotBeWrittenAreRefused) {
  // The fragment total takes one byte on the wire, so 255 is the largest count. A fragment size of
  // zero is refused as well.
  EXPECT_EQ(*FragmentCount(255, 1), 255);
  EXPECT_FALSE(FragmentCount(256, 1).has_value());
  EXPECT_FALSE(FragmentCount(10, 0).has_value());
  auto p = Payload(256);
  std::vector<std::byte> buf;
  int sends = 0;
  auto r = WriteFragments(p, 1, buf, [&](std::span<const std::byte>) -> Result<void> {
    ++sends;
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "tuic: 256 bytes need 256 fragments of 1 bytes, more than 255");
  // The count is checked before the first send, so a refused packet leaves no stray fragments with
  // the peer.
  EXPECT_EQ(sends, 0);
}

TEST(TuicFragment, TheFirstFailedSendEndsIt) {
  auto p = Payload(2500);
  std::vector<std::byte> buf;
  int sends = 0;
  auto r = WriteFragments(p, 1170, buf, [&](std::span<const std::byte>) -> Result<void> {
    // The payload needs three fragments. The second send fails, the third is not tried, and the
    // callback's error comes back unchanged.
    if (++sends == 2) return Fail(Errorf("datagram refused"));
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "datagram refused");
  EXPECT_EQ(sends, 2);
}

TEST(TuicDeFragger, WholePacketsPassAndOutOfRangeFragmentsAreDropped) {
  TestDeFragger d;
  // Totals of 0 and 1 both mean unfragmented: the packet comes straight back with its total
  // unchanged.
  for (uint8_t total : {0, 1}) {
    auto p = Payload(10);
    p.FRAG_TOTAL = total;
    auto out = d.Feed(p);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->DATA, p.DATA);
    EXPECT_EQ(out->FRAG_TOTAL, total);
  }
  auto p = Payload(10);
  p.FRAG_TOTAL = 3;
  // With a total of 3 the valid ids are 0 to 2.
  p.FRAG_ID = 3;
  EXPECT_FALSE(d.Feed(p).has_value());
}

TEST(TuicDeFragger, FragmentsInAnyOrderJoinAndRepeatsAreDropped) {
  auto p = Payload(2500);
  auto sent = Fragments(p, 1170);
  ASSERT_EQ(sent.size(), 3u);
  TestDeFragger d;
  // The piece with the address comes second here, so the joined packet must take ADDR from
  // fragment 0 and not from the first or last arrival.
  EXPECT_FALSE(d.Feed(Read(sent[2])).has_value());
  EXPECT_FALSE(d.Feed(Read(sent[0])).has_value());
  EXPECT_FALSE(d.Feed(Read(sent[0])).has_value());  // a repeat before completion
  auto whole = d.Feed(Read(sent[1]));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->DATA, p.DATA);
  EXPECT_EQ(whole->ADDR, p.ADDR);
  // The joined packet is relabelled as fragment 0 of 1, which lets it be written again as it is.
  EXPECT_EQ(whole->FRAG_TOTAL, 1);
  EXPECT_EQ(whole->FRAG_ID, 0);
  EXPECT_EQ(whole->PKT_ID, p.PKT_ID);
  // The whole packet writes as an unfragmented one of that payload.
  std::vector<std::byte> again, want;
  ASSERT_TRUE(whole->WriteTo(again).has_value());
  ASSERT_TRUE(p.WriteTo(want).has_value());
  EXPECT_EQ(again, want);
  // Its id is free again: a late repeat starts a new packet rather than completing one.
  EXPECT_FALSE(d.Feed(Read(sent[1])).has_value());
}

TEST(TuicDeFragger, AnotherFragmentCountUnderTheSameIdStartsOver) {
  TestDeFragger d;
  auto three = Fragments(Payload(2500), 1170);
  // 1500 bytes make two pieces, 1170 + 330, under the same ids as the three-piece packet.
  auto two = Fragments(Payload(1500), 1170);
  EXPECT_FALSE(d.Feed(Read(three[0])).has_value());
  EXPECT_FALSE(d.Feed(Read(three[1])).has_value());
  EXPECT_FALSE(d.Feed(Read(two[1])).has_value());
  // The three-piece packet's first two are gone: its last one no longer completes it.
  EXPECT_FALSE(d.Feed(Read(three[2])).has_value());
  // Feeding three[2] made the first defragger start over once more, so the two-piece packet is
  // completed in a new one.
  TestDeFragger fresh;
  EXPECT_FALSE(fresh.Feed(Read(two[1])).has_value());
  auto whole = fresh.Feed(Read(two[0]));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->DATA.size(), 1500u);
}

TEST(TuicDeFragger, IncompletePacketsAreForgottenAfterTenSeconds) {
  auto sent = Fragments(Payload(2500), 1170);
  TestDeFragger d;
  EXPECT_FALSE(d.Feed(Read(sent[0])).has_value());
  // Nine seconds stay within the limit of ten, counted from the last fragment and not from the
  // first.
  FakeClock::seconds += 9;
  EXPECT_FALSE(d.Feed(Read(sent[1])).has_value());  // renews the entry
  FakeClock::seconds += 9;
  EXPECT_TRUE(d.Feed(Read(sent[2])).has_value());  // 18 s after the first, 9 after the last

  TestDeFragger late;
  EXPECT_FALSE(late.Feed(Read(sent[0])).has_value());
  EXPECT_FALSE(late.Feed(Read(sent[1])).has_value());
  // Eleven seconds pass the limit, so the first two pieces are gone and all three must be fed
  // again.
  FakeClock::seconds += 11;
  EXPECT_FALSE(late.Feed(Read(sent[2])).has_value());  // starts a new bag
  EXPECT_FALSE(late.Feed(Read(sent[0])).has_value());
  EXPECT_TRUE(late.Feed(Read(sent[1])).has_value());
}

TEST(TuicDeFragger, FragmentsOfOnePacketFedFromSeveralThreads) {
  // Thread i feeds fragment i of every packet: each packet completes once, in whichever
  // thread brings its last piece.
  constexpr int kPackets = 300;
  std::vector<std::vector<std::vector<std::byte>>> sent;
  for (int n = 0; n < kPackets; ++n) {
    auto p = Payload(2500);
    p.PKT_ID = uint16_t(n);
    // The marker wraps at 256, so packets 0 and 256 share one; PKT_ID is what keeps them apart.
    p.DATA[0] = std::byte(n);
    sent.push_back(Fragments(p, 1170));
  }
  TestDeFragger d;
  std::atomic<int> whole{0}, right{0};
  std::vector<std::thread> feeders;
  for (size_t i = 0; i < 3; ++i) {
    feeders.emplace_back([&, i] {
      for (int n = 0; n < kPackets; ++n) {
        ByteReader r(sent[n][i]);
        auto f = ReadPacket(r);
        // A failed decode is not reported here, but its packet then never completes and the totals
        // below come out short.
        if (!f) continue;
        auto out = d.Feed(std::move(*f));
        if (!out) continue;
        ++whole;
        // The marker and the address both travel in fragment 0, which another thread may have fed.
        if (out->DATA.size() == 2500 && out->DATA[0] == std::byte(n) && out->ADDR.TYPE == AddressTypeIPv4) ++right;
      }
    });
  }
  for (auto& t : feeders) t.join();
  EXPECT_EQ(whole.load(), kPackets);
  EXPECT_EQ(right.load(), kPackets);
}

}  // namespace
}  // namespace zelk::tuic::v5
