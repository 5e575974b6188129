// Salamander against a datagram worked out with an independent BLAKE2b (key "test-key", salt
// 00..07, a 40-byte packet so that the 32-byte keystream wraps), Gecko frames against their
// field table, and both through a pair of packet connections on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/hysteria2/gecko.h"
#include "kernel/transport/hysteria2/obfs_conn.h"
#include "kernel/transport/hysteria2/salamander.h"

namespace zelk::hysteria2 {
namespace {

std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Hysteria2Salamander, MatchesTheFixture) {
  const auto want =
      FromHex("0001020304050607c1f7c17b2470b0fcb4e19fa4491903395c0795b6318308159a255de2afe6e25fe1d7e15b045090dc");
  std::vector<uint8_t> packet(40);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  Salamander s("test-key");
  Salamander::Salt salt{0, 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(s.Keystream(salt),
            (std::array<uint8_t, 32>{0xc1, 0xf6, 0xc3, 0x78, 0x20, 0x75, 0xb6, 0xfb, 0xbc, 0xe8, 0x95,
                                     0xaf, 0x45, 0x14, 0x0d, 0x36, 0x4c, 0x16, 0x87, 0xa5, 0x25, 0x96,
                                     0x1e, 0x02, 0x82, 0x3c, 0x47, 0xf9, 0xb3, 0xfb, 0xfc, 0x40}));
  std::vector<uint8_t> out(packet.size() + Salamander::kSaltSize);
  EXPECT_EQ(s.Obfuscate(packet, out, salt), out.size());
  EXPECT_EQ(out, want);
  std::vector<uint8_t> back(packet.size());
  ASSERT_EQ(s.Deobfuscate(want, back), packet.size());
  EXPECT_EQ(back, packet);
  // Another key gives other bytes; a datagram shorter than the salt is none of ours.
  std::vector<uint8_t> other(out.size());
  Salamander("test-kez").Obfuscate(packet, other, salt);
  EXPECT_NE(other, want);
  EXPECT_FALSE(s.Deobfuscate(std::span(want).first(7), back).has_value());
  // Fresh salts: two obfuscations of one packet differ.
  std::vector<uint8_t> a(out.size()), b(out.size());
  s.Obfuscate(packet, a);
  s.Obfuscate(packet, b);
  EXPECT_NE(a, b);
}

TEST(Hysteria2Gecko, FramesFollowTheFieldTable) {
  // flags 0x80, message 7, chunk 1 of 3, two bytes of padding, the chunk "xyz".
  const auto frame = FromHex(
      "800713"
      "0002"
      "eeee"
      "78797a");
  auto f = ParseGeckoFrame(frame);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  EXPECT_EQ(f->message_id, 7);
  EXPECT_EQ(f->index, 1);
  EXPECT_EQ(f->total, 3);
  EXPECT_EQ(std::string(f->chunk.begin(), f->chunk.end()), "xyz");
  for (auto bad : {"810713000078", "800731000078", "800719000078", "800701000078", "8007130005eeee", "80071300"}) {
    EXPECT_FALSE(ParseGeckoFrame(FromHex(bad)).has_value()) << bad;
  }
  EXPECT_FALSE(NewGeckoSizes(1300, 1200).has_value());
  EXPECT_FALSE(NewGeckoSizes(0, 2049).has_value());
  EXPECT_EQ(NewGeckoSizes(0, 0)->min, 512u);
  EXPECT_EQ(NewGeckoSizes(0, 0)->max, 1200u);
  EXPECT_EQ(NewGeckoSizes(0, 0).has_value(), true);
  EXPECT_EQ(NewGeckoSizes(2048, 0).has_value(), false);  // the default maximum is below it
}

TEST(Hysteria2Gecko, SplitsHandshakesWithinTheSizesAndReassembles) {
  struct Case {
    size_t length, min, max;
  } cases[] = {{1200, 512, 1200}, {1252, 100, 300}, {3000, 512, 1200}, {40, 512, 1200}, {20000, 512, 1200}};
  for (const auto& c : cases) {
    std::vector<uint8_t> packet(c.length);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 13 + 1);
    packet[0] = 0xc3;  // a long header
    GeckoSizes sizes{c.min, c.max};
    auto frames = GeckoSplit(packet, 42, sizes);
    ASSERT_GE(frames.size(), 2u);
    ASSERT_LE(frames.size(), 8u);
    GeckoReassembler r;
    std::optional<std::vector<uint8_t>> whole;
    for (size_t i = frames.size(); i-- > 0;) {  // backwards
      if (c.length <= 8 * (c.max - kGeckoHeaderSize)) {
        EXPECT_LE(frames[i].size(), c.max);
        EXPECT_GE(frames[i].size(), std::min(c.min, c.max));
      }
      auto f = ParseGeckoFrame(frames[i]);
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->message_id, 42);
      EXPECT_EQ(f->index, i);
      whole = r.Feed("peer", *f);
      if (i > 0) EXPECT_FALSE(whole.has_value());
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, packet) << c.length;
    EXPECT_EQ(r.Pending(), 0u);
  }
}

TEST(Hysteria2Gecko, ReassemblyIsBoundedPerSourceAndTime) {
  std::vector<uint8_t> packet(1500, 0xc1);
  auto frames = GeckoSplit(packet, 1, {});
  GeckoReassembler r;
  auto t0 = GeckoReassembler::Clock::now();
  auto f0 = *ParseGeckoFrame(frames[0]);
  auto f1 = *ParseGeckoFrame(frames[1]);
  EXPECT_FALSE(r.Feed("a", f0, t0).has_value());
  EXPECT_FALSE(r.Feed("b", f1, t0).has_value());  // another source: not joined
  EXPECT_EQ(r.Pending(), 2u);
  // After the time to live the first chunks are gone.
  EXPECT_FALSE(r.Feed("a", f1, t0 + GeckoReassembler::kTimeToLive + std::chrono::seconds(1)).has_value());
  EXPECT_EQ(r.Pending(), 1u);
  for (int i = 0; i < 200; ++i) {
    auto f = f0;
    f.message_id = static_cast<uint8_t>(i);
    (void)r.Feed("flood" + std::to_string(i), f, t0 + std::chrono::seconds(7));
  }
  EXPECT_EQ(r.Pending(), GeckoReassembler::kMaxMessages);
}

// Datagrams through two obfuscating connections over loopback: what one sends the other
// reads unchanged, and the raw bytes between them never show the packet.
TEST(Hysteria2Obfs, PacketConnectionsRoundTrip) {
  for (auto kind : {ObfsOptions::Kind::kSalamander, ObfsOptions::Kind::kGecko}) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      namespace asio = boost::asio;
      auto ex = co_await asio::this_coro::executor;
      auto lo = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
      netio::PacketConnPtr rawA = netio::NewUdpConn(asio::ip::udp::socket(ex, lo));
      netio::PacketConnPtr spy = netio::NewUdpConn(asio::ip::udp::socket(ex, lo));
      ObfsOptions o{kind, "secret", {}};
      auto a = NewObfsPacketConn(rawA, o);
      std::vector<std::vector<uint8_t>> packets = {std::vector<uint8_t>(1200, 0xc0), std::vector<uint8_t>(60, 0x41)};
      for (auto& p : packets) {
        for (size_t i = 1; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
        auto w = co_await a->WriteTo(std::as_bytes(std::span(p)), spy->LocalAddr());
        CO_ASSERT_TRUE(w.has_value());
      }
      // The first datagram on the wire is not the packet.
      std::vector<std::byte> raw(4096);
      auto r = co_await spy->ReadFrom(raw);
      CO_ASSERT_TRUE(r.has_value());
      CO_ASSERT_TRUE(r->n > 8);
      CO_ASSERT_TRUE(raw[8] != std::byte{0xc0} || raw[9] != std::byte{0x01});
      // Again through an obfuscating reader.
      auto b = NewObfsPacketConn(spy, o);
      for (auto& p : packets) {
        auto w = co_await a->WriteTo(std::as_bytes(std::span(p)), spy->LocalAddr());
        CO_ASSERT_TRUE(w.has_value());
      }
      std::vector<std::byte> buf(4096);
      // The rest of the first round is still in the socket (for Gecko some frames of a
      // message whose first frame the spy took): the reader drops what does not reassemble.
      for (size_t got = 0; got < 2;) {
        auto rr = co_await b->ReadFrom(buf);
        CO_ASSERT_TRUE(rr.has_value());
        std::vector<uint8_t> seen(reinterpret_cast<uint8_t*>(buf.data()),
                                  reinterpret_cast<uint8_t*>(buf.data()) + rr->n);
        if (seen == packets[0] || seen == packets[1]) ++got;
      }
      (void)a->Close();
      (void)b->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::hysteria2
