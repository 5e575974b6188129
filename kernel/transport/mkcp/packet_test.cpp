// Datagrams: the two authenticators, the disguise headers, and what the reader makes of
// short, forged and padded datagrams.
#include <algorithm>

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mkcp/packet.h"
#include "kernel/transport/mkcp/test_support.h"

namespace zelk::mkcp {
namespace {

using testing::Bytes;

std::vector<std::byte> HexBytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// A default Config has no seed, so this is the checksum authenticator. It takes no nonce, which is
// why the tests pass it an empty one.
SecurityPtr Checksum() { return *NewSecurity(Config{}); }

TEST(MkcpPacket, ChecksumSealsAndOpens) {
  auto sec = Checksum();
  EXPECT_EQ(sec->NonceSize(), 0u);
  EXPECT_EQ(sec->Overhead(), 6u);
  // Six bytes of room for the hash and the length, which Seal writes in front of the text.
  std::vector<std::byte> body(6);
  for (char c : std::string("abc")) body.push_back(std::byte(c));
  sec->Seal({}, body);
  // The length 00 03 is chained with 88 40 to 88 43. Then 'a' (61) with 88 gives e9, 'b' (62) with
  // 3c gives 5e, and 'c' (63) with the chained 88 gives eb.
  EXPECT_EQ(body, HexBytes({0x88, 0x40, 0x88, 0x3c, 0x88, 0x43, 0xe9, 0x5e, 0xeb}));

  // Takes its bytes by value: Open undoes the chain in place, and body is needed again for the
  // next cases.
  auto open = [&](std::vector<std::byte> c) -> Result<std::string> {
    auto p = sec->Open({}, c);
    if (!p) return Fail(p.error());
    return std::string(reinterpret_cast<const char*>(p->data()), p->size());
  };
  EXPECT_EQ(open(body).value_or("?"), "abc");
  auto flipped = body;
  flipped.back() ^= std::byte(1);
  EXPECT_EQ(open(flipped).error().Message(), "mkcp: invalid auth");
  auto cut = body;
  // The stored length still says 3 while 2 bytes follow, so the length check would refuse this
  // even if the hash agreed.
  cut.pop_back();
  EXPECT_EQ(open(cut).error().Message(), "mkcp: invalid auth");
}

TEST(MkcpPacket, ChecksumOpensWhatItSealsAtEveryLength) {
  // Opening undoes the chain in blocks: lengths around the block edges, and one byte
  // changed anywhere is refused.
  auto sec = Checksum();
  // The buffer has len + 6 bytes and a block step needs 36, so 29 runs in the byte loop alone, 30
  // takes exactly one block, and 31 leaves one byte to the loop.
  for (size_t len = 0; len < 200; ++len) {
    SCOPED_TRACE(len);
    std::vector<std::byte> body(6);
    for (size_t i = 0; i < len; ++i) body.push_back(std::byte(i * 7 + 1));
    const std::vector<std::byte> plain(body.begin() + 6, body.end());
    sec->Seal({}, body);
    auto copy = body;
    auto open = sec->Open({}, copy);
    ASSERT_TRUE(open);
    EXPECT_TRUE(std::equal(open->begin(), open->end(), plain.begin(), plain.end()));
    if (len > 0) {
      copy = body;
      // Changes a byte of the text, which after opening alters that byte and the one four behind
      // it, if there is one.
      copy[6 + len / 2] ^= std::byte(0x40);
      EXPECT_FALSE(sec->Open({}, copy));
    }
  }
}

TEST(MkcpPacket, HeadersByName) {
  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"none", 0},          {"", 0},      {"dns", 0},      {"utp", 4}, {"SRTP", 4}, {"wechat", 13},
                        {"WeChat-Video", 13}, {"dtls", 13}, {"wireguard", 4}};
  for (const auto& c : cases) EXPECT_EQ(NewPacketHeader(c.name)->Size(), c.size) << c.name;

  auto dtls = NewPacketHeader("dtls");
  std::vector<int> lengths;
  std::vector<std::byte> out(13);
  for (int i = 0; i < 9; ++i) {
    dtls->Serialize(out);
    EXPECT_EQ(std::vector<std::byte>(out.begin(), out.begin() + 3), HexBytes({0x17, 0xfe, 0xfd}));
    EXPECT_EQ(uint32_t(out[10]), uint32_t(i));  // the sequence's low byte
    lengths.push_back(int(out[11]) << 8 | int(out[12]));
  }
  // The length field grows by 17 a packet. Where that would give 102 and 103 it drops by 50, to 52
  // and 53.
  EXPECT_EQ(lengths, (std::vector<int>{17, 34, 51, 68, 85, 52, 69, 86, 53}));

  auto srtp = NewPacketHeader("srtp");
  std::vector<std::byte> a(4), b(4);
  srtp->Serialize(a);
  srtp->Serialize(b);
  EXPECT_EQ(a[0], std::byte(0xb5));
  // The cast to 16 bits keeps the difference 1 even when the counter wraps from 65535 to 0.
  EXPECT_EQ(uint16_t((int(b[2]) << 8 | int(b[3])) - (int(a[2]) << 8 | int(a[3]))), 1);

  auto wechat = NewPacketHeader("wechat-video");
  std::vector<std::byte> w(13);
  wechat->Serialize(w);
  EXPECT_EQ(std::vector<std::byte>(w.begin() + 6, w.end()), HexBytes({0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}));
  EXPECT_EQ(NewPacketHeader("wireguard")->Size(), 4u);
}

struct Written {
  std::shared_ptr<testing::RecordingTransport> transport = std::make_shared<testing::RecordingTransport>();
  std::vector<std::byte> datagram;
};

// Builds a new writer and transport for one segment, so header state does not carry over between
// calls.
Written WriteOne(const Config& cfg, Segment s) {
  Written w;
  PacketWriter writer(*NewSecurity(cfg), NewPacketHeader(cfg.Header), w.transport);
  zelk::testing::RunTask([&]() -> netio::Task<void> { EXPECT_TRUE(co_await writer.WriteSegment(std::move(s))); });
  EXPECT_EQ(w.transport->datagrams.size(), 1u);
  // EXPECT_EQ does not stop the function, so an empty record must not reach front().
  if (!w.transport->datagrams.empty()) w.datagram = w.transport->datagrams.front();
  return w;
}

Segment Ping(uint16_t conv) { return CmdOnlySegment{.conv = conv, .cmd = kCommandPing}; }

TEST(MkcpPacket, WriterAndReaderAgree) {
  struct Case {
    Config cfg;
    size_t overhead, size;  // writer overhead; datagram size of a ping
  };
  // A ping is 16 bytes. Without a seed the datagram is overhead plus 16, as in 19 + 16 = 35. With
  // one, the 12-byte nonce comes on top, as it is not part of the overhead: 4 + 12 + 16 + 16 = 48.
  const Case cases[] = {
      {Config{}, 6, 22},
      {Config{.Header = "wechat-video"}, 19, 35},
      {Config{.Seed = "s3cret"}, 16, 44},
      {Config{.Seed = "s3cret", .Header = "utp"}, 20, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg.Header + "/" + c.cfg.Seed);
    // This writer is asked for its overhead and sends nothing, so it needs no transport.
    PacketWriter writer(*NewSecurity(c.cfg), NewPacketHeader(c.cfg.Header), nullptr);
    EXPECT_EQ(writer.Overhead(), c.overhead);
    auto w = WriteOne(c.cfg, Ping(42));
    EXPECT_EQ(w.datagram.size(), c.size);
    PacketReader reader(*NewSecurity(c.cfg), NewPacketHeader(c.cfg.Header)->Size());
    auto segs = reader.Read(w.datagram);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(Conversation(segs[0]), 42);
    EXPECT_EQ(CommandOf(segs[0]), kCommandPing);
    // Another seed opens nothing.
    PacketReader other(*NewSecurity(Config{.Seed = "other"}), NewPacketHeader(c.cfg.Header)->Size());
    auto again = w.datagram;
    if (!c.cfg.Seed.empty()) EXPECT_TRUE(other.Read(again).empty());
  }
}

TEST(MkcpPacket, SeededDatagramsOfOneSegmentDiffer) {
  const Config cfg{.Seed = "seed"};
  // Key and segment are the same in both calls, so the random nonce is what makes the datagrams
  // differ.
  EXPECT_NE(WriteOne(cfg, Ping(1)).datagram, WriteOne(cfg, Ping(1)).datagram);
}

TEST(MkcpPacket, ReaderIgnoresWhatItCannotOpen) {
  PacketReader plain(Checksum(), 0);
  PacketReader wechat(Checksum(), 13);
  std::vector<std::byte> header_only(13);
  EXPECT_TRUE(wechat.Read(header_only).empty());
  std::vector<std::byte> six(13 + 6);
  // Six bytes remain behind the header, just the checksum's own overhead, so Read returns before
  // it tries to open them.
  EXPECT_TRUE(wechat.Read(six).empty());

  // Two segments back to back in one body, then three stray bytes.
  std::vector<std::byte> body(6);
  for (auto conv : {7, 8}) {
    std::vector<std::byte> s(CmdOnlySegment::kSize);
    Serialize(Ping(uint16_t(conv)), s);
    body.insert(body.end(), s.begin(), s.end());
  }
  // Three bytes are fewer than the four that ReadSegment needs, so reading stops there and keeps
  // the two segments already found.
  body.insert(body.end(), 3, std::byte(0xee));
  // The checksum has no key or state, so a different instance can seal what the reader opens.
  Checksum()->Seal({}, body);
  auto segs = plain.Read(body);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(Conversation(segs[1]), 8);
}

}  // namespace
}  // namespace zelk::mkcp
