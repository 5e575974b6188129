#include "kernel/tun/netstack/stack.h"

#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/tun/device.h"
#include "kernel/tun/netstack/stack_impl.h"
#include "kernel/tun/packet.h"

namespace zelk::tun::netstack {
namespace {

using boost::asio::ip::make_address;

struct LinkShape {
  double loss = 0;                                      // share of packets dropped
  double reorder = 0;                                   // share of packets held back behind the next one
  double duplicate = 0;                                 // share of packets delivered twice
  std::shared_ptr<notify::Signal> resetSeen = nullptr;  // closed once a reset has been delivered
  bool batched = false;                                 // what one read of the sender gives goes in with one WriteBatch
  bool trickle = false;  // each packet goes in after the tasks that wait have run, as from a device
  // Both stacks segment-offloaded: the link is a GSO TUN device's, which takes the virtio-net
  // header off each packet and hands TCP super-packets on whole, their checksum partial.
  bool offload = false;
  std::shared_ptr<size_t> largest = std::make_shared<size_t>(0);  // the longest packet carried
  // The payload length of every TCP segment with data carried (offloaded links).
  std::shared_ptr<std::vector<size_t>> payloads = std::make_shared<std::vector<size_t>>();
  // Packets longer than this are lost, as a tunnel loses a datagram too large for it (0: none);
  // the test may change it while the link carries. `oversize` counts those lost.
  std::shared_ptr<size_t> dropAbove = std::make_shared<size_t>(0);
  std::shared_ptr<size_t> oversize = std::make_shared<size_t>(0);
};

// What the device does with a framed packet: the header must say what the packet is (a
// super-packet cut at the MSS, a checksum left to the device), and completing the checksum
// where it says makes a packet that passes every check. Empty when it does not.
static_assert(sizeof(VnetHeader) == kVnetHeaderSize);
std::span<std::byte> Unframe(buf::Buffer& p, bool& partial) {
  auto f = p.Bytes();
  if (f.size() < kVnetHeaderSize) return {};
  VnetHeader h;
  std::memcpy(&h, f.data(), kVnetHeaderSize);  // host order, field by field as the kernel's struct
  auto bytes = f.subspan(kVnetHeaderSize);
  partial = h.Partial();
  Packet parsed;
  if (Parse(bytes, parsed, partial) != Drop::None) return {};
  if (parsed.proto == kProtoTCP) {
    if (!partial || h.csumStart != parsed.l4 || h.csumOffset != 16) return {};
    const size_t payload = parsed.Payload().size();
    const size_t mss = 1420 - (parsed.V6() ? 60 : 40);
    if (payload > mss &&
        (h.gsoType != (parsed.V6() ? kGsoTCPv6 : kGsoTCPv4) || h.gsoSize != mss || h.hdrLen != parsed.payload))
      return {};
    if (payload <= mss && h.gsoType != 0) return {};
  }
  std::vector<std::byte> copy(bytes.begin(), bytes.end());
  if (partial && !CompleteChecksum(copy, h.csumStart, h.csumOffset)) return {};
  if (Parse(copy, parsed) != Drop::None) return {};
  return bytes;
}

void Deliver(Stack& to, const LinkShape& shape, buf::Buffer& p) {
  to.Write(p.Bytes());
  if (!shape.resetSeen) return;
  Packet parsed;
  if (Parse(p.Bytes(), parsed) == Drop::None && parsed.proto == kProtoTCP && (parsed.tcpFlags & kTCPRst))
    shape.resetSeen->Close();
}

// Carries the packets one stack emits into the other, losing, reordering and doubling some.
Task<void> Carry(std::shared_ptr<Stack> from, std::shared_ptr<Stack> to, LinkShape shape, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dice(0, 1);
  std::vector<buf::Buffer> packets;
  std::optional<buf::Buffer> held;
  std::vector<std::span<std::byte>> batch;
  for (;;) {
    packets.clear();
    batch.clear();
    auto n = co_await from->ReadPackets(packets, 64);
    if (!n) co_return;
    const auto deliver = [&](buf::Buffer& p) {
      if (shape.batched) {
        batch.push_back(p.Bytes());
      } else {
        Deliver(*to, shape, p);
      }
    };
    std::vector<buf::Buffer> late;  // held packets released in this batch
    if (shape.offload) {
      std::vector<Incoming> in;
      for (auto& p : packets) {
        *shape.largest = std::max(*shape.largest, p.Len());
        bool partial = false;
        auto bytes = Unframe(p, partial);
        EXPECT_FALSE(bytes.empty()) << "a packet the device would refuse";
        if (bytes.empty()) continue;
        in.push_back({bytes, partial});
        Packet parsed;
        if (Parse(bytes, parsed, partial) == Drop::None && parsed.proto == kProtoTCP && !parsed.Payload().empty())
          shape.payloads->push_back(parsed.Payload().size());
      }
      to->WriteBatch(std::span<const Incoming>(in));
      continue;
    }
    for (auto& p : packets) {
      if (*shape.dropAbove != 0 && p.Len() > *shape.dropAbove) {
        ++*shape.oversize;
        continue;
      }
      if (dice(rng) < shape.loss) continue;
      if (!held && dice(rng) < shape.reorder) {
        held = std::move(p);
        continue;
      }
      deliver(p);
      if (dice(rng) < shape.duplicate) deliver(p);
      if (shape.trickle)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      if (held) {
        late.push_back(std::move(*held));
        held.reset();
        deliver(late.back());
      }
    }
    if (shape.batched && !batch.empty()) to->WriteBatch(batch);
  }
}

struct Pair {
  std::shared_ptr<Stack> a, b;
};

// Two stacks wired back to back, each direction of the link shaped for itself.
// `tuneB` changes the second stack's options before it is made.
Pair Wire(const LinkShape& there, const LinkShape& back, boost::asio::any_io_executor ex, bool v6 = false,
          const std::function<void(Options&)>& tuneB = {}) {
  Options oa, ob;
  oa.local = {{make_address(v6 ? "fd00::1" : "10.7.0.1"), v6 ? 128 : 32}};
  ob.local = {{make_address(v6 ? "fd00::2" : "10.7.0.2"), v6 ? 128 : 32}};
  oa.mtu = ob.mtu = 1420;
  oa.segmentOffload = ob.segmentOffload = there.offload;
  if (tuneB) tuneB(ob);
  Pair p{Stack::New(oa), Stack::New(ob)};
  boost::asio::co_spawn(ex, Carry(p.a, p.b, there, 1), boost::asio::detached);
  boost::asio::co_spawn(ex, Carry(p.b, p.a, back, 2), boost::asio::detached);
  return p;
}

Pair Wire(const LinkShape& shape, boost::asio::any_io_executor ex, bool v6 = false) {
  return Wire(shape, shape, ex, v6);
}

std::vector<std::byte> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = std::byte(rng());
  return v;
}

Task<void> WriteAndHalfClose(netio::ConnPtr c, std::span<const std::byte> data) {
  auto w = co_await c->Write(data);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
  EXPECT_TRUE(c->CloseWrite().has_value());
}

Task<std::vector<std::byte>> ReadToEnd(netio::ConnPtr c) {
  std::vector<std::byte> got, buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      EXPECT_EQ(n.error().Kind(), ErrorKind::kEof) << n.error().Message();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

struct TransferCase {
  const char* name;
  LinkShape shape;
  size_t bytes;
  int connections;
  bool v6;
};

class StackTransfer : public ::testing::TestWithParam<TransferCase> {};

// Connections between two stacks wired back to back: every byte comes back in order through
// an echo, also when the link loses and reorders packets.
TEST_P(StackTransfer, EchoesEveryByteInOrder) {
  const auto& tc = GetParam();
  auto lost = testing::RunTask([&]() -> Task<uint64_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = Wire(tc.shape, ex, tc.v6);
    auto listener = b->ListenTCP(8080);
    EXPECT_TRUE(listener.has_value());
    auto ls = *listener;
    boost::asio::co_spawn(
        ex,
        [ls, n = tc.connections]() -> Task<void> {
          for (int i = 0; i < n; ++i) {
            auto c = co_await ls->Accept();
            if (!c) co_return;
            boost::asio::co_spawn(co_await boost::asio::this_coro::executor, testing::Echo(*c), boost::asio::detached);
          }
        },
        boost::asio::detached);
    const auto server = netio::Addr::FromIP("tcp", make_address(tc.v6 ? "fd00::2" : "10.7.0.2"), 8080);
    std::vector<std::vector<std::byte>> sent, got(static_cast<size_t>(tc.connections));
    int done = 0;
    auto finished = std::make_shared<notify::Signal>();
    for (int i = 0; i < tc.connections; ++i) {
      sent.push_back(RandomBytes(tc.bytes, static_cast<unsigned>(i + 7)));
      auto c = co_await a->DialTCP(server);
      EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
      if (!c) break;
      EXPECT_EQ((*c)->RemoteAddr().String(), server.String());
      boost::asio::co_spawn(ex, WriteAndHalfClose(*c, sent.back()), boost::asio::detached);
      boost::asio::co_spawn(
          ex,
          [c = *c, &got, &done, i, finished, n = tc.connections]() -> Task<void> {
            got[static_cast<size_t>(i)] = co_await ReadToEnd(c);
            (void)c->Close();
            if (++done == n) finished->Close();
          },
          boost::asio::detached);
    }
    co_await finished->Wait();
    for (int i = 0; i < tc.connections; ++i)
      EXPECT_TRUE(got[static_cast<size_t>(i)] == sent[static_cast<size_t>(i)]) << "connection " << i;
    const uint64_t retransmits = a->Stats().retransmits + b->Stats().retransmits;
    ls->Close();
    a->Close();
    b->Close();
    co_return retransmits;
  });
  if (tc.shape.loss > 0) EXPECT_GT(lost, 0u) << "the lossy link should have cost retransmissions";
}

INSTANTIATE_TEST_SUITE_P(Links, StackTransfer,
                         ::testing::Values(TransferCase{"clean", {}, 4 << 20, 1, false},
                                           TransferCase{"lossy", {0.05, 0.1}, 1 << 20, 1, false},
                                           TransferCase{"reordering", {0, 0.3}, 1 << 20, 1, true},
                                           TransferCase{"many_lossy", {0.02, 0.05}, 128 << 10, 16, false},
                                           TransferCase{"batched", {0, 0, 0, nullptr, true}, 4 << 20, 1, false},
                                           TransferCase{
                                               "batched_lossy", {0.05, 0.1, 0.02, nullptr, true}, 256 << 10, 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receiver that takes a sender's burst in one batch acknowledges it once, not segment by
// segment: far fewer packets go back for the same download.
TEST(Stack, BatchedInputAcknowledgesABurstOnce) {
  const auto packetsBack = [](bool batched) {
    return testing::RunTask([batched]() -> Task<uint64_t> {
      auto ex = co_await boost::asio::this_coro::executor;
      LinkShape shape;
      shape.batched = batched;
      auto [a, b] = Wire(shape, ex);
      auto ls = *b->ListenTCP(8080);
      const auto data = RandomBytes(2 << 20, 3);
      boost::asio::co_spawn(
          ex,
          [a, &data]() -> Task<void> {
            auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 8080));
            EXPECT_TRUE(c.has_value());
            if (c) co_await WriteAndHalfClose(*c, data);
          },
          boost::asio::detached);
      auto c = co_await ls->Accept();
      EXPECT_TRUE(c.has_value());
      if (!c) co_return 0;
      auto got = co_await ReadToEnd(*c);
      EXPECT_TRUE(got == data);
      const uint64_t back = b->Stats().packetsOut;
      (void)(*c)->Close();
      ls->Close();
      a->Close();
      b->Close();
      co_return back;
    });
  };
  const uint64_t single = packetsBack(false), batched = packetsBack(true);
  EXPECT_GT(single, 1000u);  // one ACK per segment of 2 MiB
  EXPECT_LT(batched * 3, single) << batched << " packets back against " << single;
}

// Over a GSO device's link a bulk transfer leaves as super-packets of many segments, each
// framed with the header that tells the device how to cut and sum it (checked per packet),
// and arrives whole in the same order: a tenth of the packets for the same bytes.
TEST(Stack, SegmentOffloadCarriesSuperPackets) {
  for (bool v6 : {false, true}) {
    LinkShape shape;
    shape.offload = true;
    testing::RunTask([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = Wire(shape, shape, ex, v6);
      auto ls = *b->ListenTCP(8080);
      const auto data = RandomBytes(4 << 20, 5);
      boost::asio::co_spawn(
          ex,
          [a, &data, v6]() -> Task<void> {
            auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address(v6 ? "fd00::2" : "10.7.0.2"), 8080));
            EXPECT_TRUE(c.has_value());
            if (c) co_await WriteAndHalfClose(*c, data);
          },
          boost::asio::detached);
      auto c = co_await ls->Accept();
      EXPECT_TRUE(c.has_value());
      if (!c) co_return;
      auto got = co_await ReadToEnd(*c);
      EXPECT_TRUE(got == data) << "v6 " << v6;
      EXPECT_LT(a->Stats().packetsOut * 10, data.size() / 1380) << "v6 " << v6;
      EXPECT_GT(*shape.largest, 32u << 10) << "v6 " << v6;
      (void)(*c)->Close();
      ls->Close();
      a->Close();
      b->Close();
    });
  }
}

// A stream written in pieces much smaller than a super-packet still leaves in super-packets
// while enough is in flight: the device gets one write per super-packet, not one per piece.
TEST(Stack, OffloadedStreamWrittenInPiecesLeavesInSuperPackets) {
  LinkShape shape;
  shape.offload = true;
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = Wire(shape, LinkShape{.offload = true}, ex);
    auto ls = *b->ListenTCP(8080);
    const auto data = RandomBytes(8 << 20, 13);
    constexpr size_t kPiece = 16 << 10;
    boost::asio::co_spawn(
        ex,
        [a, &data]() -> Task<void> {
          auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 8080));
          EXPECT_TRUE(c.has_value());
          if (!c) co_return;
          for (size_t at = 0; at < data.size(); at += kPiece)
            EXPECT_TRUE((co_await (*c)->Write(std::span(data).subspan(at, kPiece))).has_value());
          EXPECT_TRUE((*c)->CloseWrite().has_value());
        },
        boost::asio::detached);
    auto c = co_await ls->Accept();
    CO_ASSERT_TRUE(c.has_value());
    auto got = co_await ReadToEnd(*c);
    EXPECT_TRUE(got == data);
    const auto& sizes = *shape.payloads;
    const size_t pieceSized =
        static_cast<size_t>(std::count_if(sizes.begin(), sizes.end(), [](size_t n) { return n <= kPiece; }));
    // The link acknowledges each window at once: the first pieces after each ACK leave on
    // their own until a super-packet is in flight again, the rest in super-packets.
    EXPECT_LT(pieceSized * 2, sizes.size())
        << pieceSized << " of " << sizes.size() << " segments no larger than a piece";
    EXPECT_LT(sizes.size() * 2, data.size() / kPiece) << sizes.size() << " segments";
    (void)(*c)->Close();
    ls->Close();
    a->Close();
    b->Close();
  });
}

// A stack on an offloaded link of the MTU Unframe expects.
Options OffloadedAt(const char* address) {
  Options o;
  o.local = {{make_address(address), 32}};
  o.mtu = 1420;
  o.segmentOffload = true;
  return o;
}

// A sink takes each segment's payload where the connection's send queue holds it: the packet
// carries only its headers, the payload follows in the queue's pieces, and a packet held after
// its bytes were acknowledged (their chunks gone from the queue) still reads the bytes it was
// made with. The other stack gets each packet joined, as the device's one gathered write makes
// it.
TEST(Stack, SinkTakesPayloadFromTheSendQueue) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto b = Stack::New(OffloadedAt("10.7.0.2"));
    std::vector<OutPacket> held;
    size_t inPlace = 0, headersOnly = 0;
    Options oa = OffloadedAt("10.7.0.1");
    oa.sink = [&](std::vector<OutPacket>& packets) {
      std::vector<buf::Buffer> joined;
      std::vector<Incoming> in;
      for (auto& p : packets) {
        if (!p.payload[0].empty()) ++inPlace;
        if (!p.payload[0].empty() && p.head.Len() <= kVnetHeaderSize + 40) ++headersOnly;
        auto f = buf::Buffer::New(p.Len());
        f.Write(p.head.Bytes());
        for (auto piece : p.payload) f.Write(piece);
        bool partial = false;
        auto bytes = Unframe(f, partial);
        EXPECT_FALSE(bytes.empty()) << "a packet the device would refuse";
        if (!bytes.empty()) in.push_back({bytes, partial});
        joined.push_back(std::move(f));
        held.push_back(std::move(p));
      }
      b->WriteBatch(std::span<const Incoming>(in));
    };
    auto a = Stack::New(oa);
    LinkShape back;
    back.offload = true;
    boost::asio::co_spawn(ex, Carry(b, a, back, 2), boost::asio::detached);
    auto ls = *b->ListenTCP(8080);
    const auto data = RandomBytes(1 << 20, 9);
    // Writes that double in size make the queue grow under packets already made.
    boost::asio::co_spawn(
        ex,
        [a, &data]() -> Task<void> {
          auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 8080));
          EXPECT_TRUE(c.has_value());
          if (!c) co_return;
          size_t at = 0;
          for (size_t n = 1000; at + n < data.size(); at += n, n *= 2)
            EXPECT_TRUE((co_await (*c)->Write(std::span(data).subspan(at, n))).has_value());
          co_await WriteAndHalfClose(*c, std::span(data).subspan(at));
        },
        boost::asio::detached);
    auto c = co_await ls->Accept();
    CO_ASSERT_TRUE(c.has_value());
    auto got = co_await ReadToEnd(*c);
    EXPECT_TRUE(got == data);
    EXPECT_GT(inPlace, 0u);
    EXPECT_EQ(headersOnly, inPlace);
    // The SYN is the first packet: stream offsets count from its sequence number plus one.
    CO_ASSERT_FALSE(held.empty());
    const auto seqOf = [](const OutPacket& p) {
      auto h = p.head.Bytes().subspan(kVnetHeaderSize + 20 + 4, 4);
      return static_cast<uint32_t>(h[0]) << 24 | static_cast<uint32_t>(h[1]) << 16 | static_cast<uint32_t>(h[2]) << 8 |
             static_cast<uint32_t>(h[3]);
    };
    const uint32_t first = seqOf(held.front()) + 1;
    // Every byte has been acknowledged, so the queue holds none of them: what the packets
    // point into must still be the stream's bytes.
    size_t checked = 0;
    for (const auto& p : held) {
      if (p.payload[0].empty()) continue;
      for (size_t i = 0; i < p.payload.size(); ++i)
        EXPECT_EQ(p.payload[i].empty(), p.storage[i] == nullptr) << "a piece without its storage";
      const size_t at = seqOf(p) - first;
      std::vector<std::byte> piece;
      for (auto part : p.payload) piece.insert(piece.end(), part.begin(), part.end());
      if (at + piece.size() > data.size()) {
        ADD_FAILURE() << "a payload beyond the stream at " << at;
        break;
      }
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), data.begin() + static_cast<std::ptrdiff_t>(at))) << at;
      ++checked;
    }
    EXPECT_GT(checked, 0u);
    (void)(*c)->Close();
    ls->Close();
    a->Close();
    b->Close();
  });
}

struct TakenCase {
  const char* name;
  double loss;        // share of the sender's packets the link drops
  double reorder;     // share it holds back behind the next one
  size_t sendBuffer;  // the sender's queue: a small one makes writers wait at its edge
};

class TakenBuffers : public ::testing::TestWithParam<TakenCase> {};

// Buffers written with WriteBuffer (the relay's pooled reads) stay in the send queue as they
// are and leave in place from there, several in one segment: the stream arrives whole and in
// order across their boundaries, also when the link loses and reorders segments and they are
// sent again from those buffers, and when a writer waits at the edge of a full queue.
TEST_P(TakenBuffers, StreamArrivesWholeAcrossBufferBoundaries) {
  const auto& tc = GetParam();
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto b = Stack::New(OffloadedAt("10.7.0.2"));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dice(0, 1);
    std::optional<buf::Buffer> late;  // a packet held back behind the next
    size_t multiPiece = 0;
    Options oa = OffloadedAt("10.7.0.1");
    oa.sendBuffer = tc.sendBuffer;
    oa.sink = [&](std::vector<OutPacket>& packets) {
      std::vector<buf::Buffer> joined;
      for (auto& p : packets) {
        if (!p.payload[1].empty()) ++multiPiece;
        auto f = buf::Buffer::New(p.Len());
        f.Write(p.head.Bytes());
        for (auto piece : p.payload) f.Write(piece);
        if (dice(rng) < tc.loss) continue;
        if (!late && dice(rng) < tc.reorder) {
          late = std::move(f);
          continue;
        }
        joined.push_back(std::move(f));
        if (late) {
          joined.push_back(std::move(*late));
          late.reset();
        }
      }
      std::vector<Incoming> in;
      for (auto& f : joined) {
        bool partial = false;
        auto bytes = Unframe(f, partial);
        EXPECT_FALSE(bytes.empty()) << "a packet the device would refuse";
        if (!bytes.empty()) in.push_back({bytes, partial});
      }
      b->WriteBatch(std::span<const Incoming>(in));
    };
    auto a = Stack::New(oa);
    boost::asio::co_spawn(ex, Carry(b, a, LinkShape{.offload = true}, 2), boost::asio::detached);
    auto ls = *b->ListenTCP(8080);
    const auto data = RandomBytes(3 << 20, 21);
    // Kept buffers of every size with copied ones between them, and one larger than a small queue.
    const size_t sizes[] = {65536, 1000, 32768, 20000, 17, 65536, 16384, 40000, 300, 140000};
    boost::asio::co_spawn(
        ex,
        [a, &data, &sizes]() -> Task<void> {
          auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 8080));
          EXPECT_TRUE(c.has_value());
          if (!c) co_return;
          for (size_t at = 0, i = 0; at < data.size(); ++i) {
            const size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
            auto piece = buf::Buffer::New(n);
            piece.Write(std::span(data).subspan(at, n));
            at += n;
            auto w = co_await (*c)->WriteBuffer(std::move(piece));
            EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
            if (!w) co_return;
          }
          EXPECT_TRUE((*c)->CloseWrite().has_value());
        },
        boost::asio::detached);
    auto c = co_await ls->Accept();
    CO_ASSERT_TRUE(c.has_value());
    auto got = co_await ReadToEnd(*c);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_GT(multiPiece, 0u) << "no segment spanned two buffers";
    if (tc.loss > 0) EXPECT_GT(a->Stats().retransmits, 0u) << "the lossy link should have cost retransmissions";
    (void)(*c)->Close();
    ls->Close();
    a->Close();
    b->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Links, TakenBuffers,
                         ::testing::Values(TakenCase{"clean", 0, 0, 4 << 20}, TakenCase{"lossy", 0.03, 0.05, 4 << 20},
                                           TakenCase{"small_queue", 0, 0, 128 << 10},
                                           TakenCase{"small_queue_lossy", 0.03, 0.05, 128 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer of whole buffers into a full send queue, on a device without offloads, is woken
// once a quarter of the queue is free again, not by every ACK: a stream of 16 KiB buffers
// through a 256 KiB queue takes one wake-up per 48 KiB or more, where the ACKs, coming in
// one at a time as from a device, would wake it thousands of times.
TEST(Stack, WriterWaitsForAQuarterOfTheQueue) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = Wire({.trickle = true}, {}, ex, false, [](Options& o) { o.sendBuffer = 256 << 10; });
    auto ls = *a->ListenTCP(8080);
    const auto data = RandomBytes(4 << 20, 33);
    constexpr size_t kPiece = 16 << 10;
    boost::asio::co_spawn(
        ex,
        [b, &data]() -> Task<void> {
          auto c = co_await b->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.1"), 8080));
          EXPECT_TRUE(c.has_value());
          if (!c) co_return;
          for (size_t at = 0; at < data.size(); at += kPiece) {
            auto piece = buf::Buffer::New(kPiece);
            piece.Write(std::span(data).subspan(at, kPiece));
            auto w = co_await (*c)->WriteBuffer(std::move(piece));
            EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
            if (!w) co_return;
          }
          EXPECT_TRUE((*c)->CloseWrite().has_value());
        },
        boost::asio::detached);
    auto c = co_await ls->Accept();
    CO_ASSERT_TRUE(c.has_value());
    auto got = co_await ReadToEnd(*c);
    EXPECT_TRUE(got == data);
    const uint64_t wakes = b->Stats().writerWakes;
    EXPECT_GT(wakes, 0u) << "the writer never waited: the queue did not fill";
    EXPECT_LE(wakes, data.size() / (32 << 10)) << "woken for less than a quarter of the queue";
    (void)(*c)->Close();
    ls->Close();
    a->Close();
    b->Close();
  });
}

// A receiver that read nothing for a while closed its window, and the sender probed it with a
// byte the receiver could not take, backing off each time. Meanwhile what the receiver sends
// the other way is acknowledged at once: the prober's ACKs do not carry the probe's byte,
// else the closed window refuses them. Once the receiver reads, the rest arrives at once:
// neither behind a one-byte hole nor after the probes' backed-off timer. The tail is two
// segments, too few for three duplicate ACKs.
TEST(Stack, AClosedWindowProbedForLongTakesAcksAndGetsTheRestAtOnceWhenItOpens) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    constexpr size_t kWindow = 64 << 10;
    auto [a, b] = Wire({}, {}, ex, false, [](Options& o) { o.receiveBuffer = kWindow; });
    auto ls = *b->ListenTCP(8080);
    const auto data = RandomBytes(kWindow + 2000, 41);
    auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 8080));
    CO_ASSERT_TRUE(c.has_value());
    auto in = co_await ls->Accept();
    CO_ASSERT_TRUE(in.has_value());
    boost::asio::co_spawn(ex, WriteAndHalfClose(*c, data), boost::asio::detached);
    // Four probes in a row: the next would go after the estimate times 16, 3.2 s at least.
    auto probes = [&] {
      auto& impl = static_cast<StackImpl&>(*a);
      std::lock_guard l(impl.mu_);
      int most = 0;
      for (auto& [k, t] : impl.tcbs_) most = std::max(most, t->sndWnd == 0 ? t->backoffs : 0);
      return most;
    };
    boost::asio::steady_timer tick(ex);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (probes() < 4 && std::chrono::steady_clock::now() < giveUp) {
      tick.expires_after(std::chrono::milliseconds(20));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    CO_ASSERT_TRUE(probes() >= 4);  // else the window never closed

    // The other way: the receiver's bytes, acknowledged by the prober.
    auto unacknowledged = [&] {
      auto& impl = static_cast<StackImpl&>(*b);
      std::lock_guard l(impl.mu_);
      uint32_t most = 0;
      for (auto& [k, t] : impl.tcbs_) most = std::max(most, t->sndMax - t->sndUna);
      return most;
    };
    const auto back = RandomBytes(2000, 43);
    const auto sentBack = std::chrono::steady_clock::now();
    CO_ASSERT_TRUE((co_await (*in)->Write(back)).has_value());
    std::vector<std::byte> gotBack(back.size());
    for (size_t at = 0; at < gotBack.size();) {
      auto n = co_await (*c)->Read(std::span(gotBack).subspan(at));
      CO_ASSERT_TRUE(n.has_value());
      at += *n;
    }
    EXPECT_TRUE(gotBack == back);
    while (unacknowledged() != 0 && std::chrono::steady_clock::now() < giveUp) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sentBack, std::chrono::milliseconds(1500))
        << "the prober's ACKs were refused until its next probe";

    const auto start = std::chrono::steady_clock::now();
    auto got = co_await ReadToEnd(*in);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(got == data);
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the rest waited for the backed-off timer";
    (void)(*c)->Close();
    (void)(*in)->Close();
    ls->Close();
    a->Close();
    b->Close();
  });
}

Task<bool> ReadExactly(netio::Conn& c, std::span<std::byte> into) {
  for (size_t at = 0; at < into.size();) {
    auto n = co_await c.Read(into.subspan(at));
    if (!n) {
      ADD_FAILURE() << "read " << at << " of " << into.size() << " bytes: " << n.error().Message();
      co_return false;
    }
    at += *n;
  }
  co_return true;
}

struct LowerMtuCase {
  const char* name;
  bool v6;
  size_t idle;      // the MTU set while the connection has nothing in flight
  size_t inFlight;  // the one set later, with a window in flight
};

class LowerMtu : public ::testing::TestWithParam<LowerMtuCase> {};

// The tunnel below a stack lowers its MTU while connections are open (each MASQUE tunnel sets it
// from what its datagrams carry) and loses every packet beyond it, as a datagram too large for
// its path is lost. The open connections' segments shrink to fit: none is lost to the change on
// an idle connection, the segments in flight at a change go again in the new size, and every
// byte arrives.
TEST_P(LowerMtu, OpenConnectionsSendSegmentsThatFit) {
  const auto& tc = GetParam();
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    LinkShape there;
    auto [a, b] = Wire(there, {}, ex, tc.v6);
    // Closed however the case ends: their tasks (the link, a writer waiting for room) end with them.
    struct ClosedAtEnd {
      std::shared_ptr<Stack> a, b;
      ~ClosedAtEnd() {
        a->Close();
        b->Close();
      }
    } closer{a, b};
    auto ls = *b->ListenTCP(8080);
    auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address(tc.v6 ? "fd00::2" : "10.7.0.2"), 8080));
    CO_ASSERT_TRUE(c.has_value());
    auto in = co_await ls->Accept();
    CO_ASSERT_TRUE(in.has_value());
    CO_ASSERT_TRUE((*in)->SetReadDeadline(Clock::now() + std::chrono::seconds(20)).has_value());

    const auto opening = RandomBytes(64 << 10, 51);
    CO_ASSERT_TRUE((co_await (*c)->Write(opening)).has_value());
    std::vector<std::byte> got(opening.size());
    CO_ASSERT_TRUE(co_await ReadExactly(**in, got));
    CO_ASSERT_TRUE(got == opening);

    CO_ASSERT_TRUE(a->SetMTU(tc.idle).has_value());
    *there.dropAbove = tc.idle;
    const auto rest = RandomBytes(1 << 20, 52);
    boost::asio::co_spawn(ex, WriteAndHalfClose(*c, rest), boost::asio::detached);
    got.assign(rest.size(), std::byte{0});
    const size_t quarter = rest.size() / 4;
    CO_ASSERT_TRUE(co_await ReadExactly(**in, std::span(got).first(quarter)));
    EXPECT_EQ(*there.oversize, 0u) << "segments of the size the connection opened with";

    CO_ASSERT_TRUE(a->SetMTU(tc.inFlight).has_value());
    *there.dropAbove = tc.inFlight;
    CO_ASSERT_TRUE(co_await ReadExactly(**in, std::span(got).subspan(quarter)));
    EXPECT_TRUE(got == rest);
    std::array<std::byte, 1> more{};
    auto end = co_await (*in)->Read(more);
    EXPECT_TRUE(!end && end.error().Kind() == ErrorKind::kEof);
    (void)(*c)->Close();
    (void)(*in)->Close();
    ls->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Tunnels, LowerMtu,
                         ::testing::Values(LowerMtuCase{"v4", false, 1000, 576}, LowerMtuCase{"v6", true, 1360, 1280}),
                         [](const auto& info) { return std::string(info.param.name); });

// The segment size of the stack's one connection.
uint16_t OnlySegmentSize(Stack& s) {
  auto& impl = static_cast<StackImpl&>(s);
  std::lock_guard l(impl.mu_);
  return impl.tcbs_.size() == 1 ? impl.tcbs_.begin()->second->mss : 0;
}

// An MTU that leaves a segment less than the classic 536 bytes would cut every write into
// segments of a few bytes (of one, once the headers fill it): SetMTU refuses it and keeps the
// MTU it had, and a stack made with one takes the smallest MTU instead.
TEST(Stack, AnMtuBelowTheSmallestIsRefusedOrRaised) {
  for (const size_t mtu : {size_t{0}, size_t{40}, size_t{60}, size_t{68}, size_t{575}}) {
    SCOPED_TRACE(mtu);
    Options o;
    o.mtu = 1420;
    auto s = Stack::New(o);
    auto r = s->SetMTU(mtu);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fmt::format("MTU {} is below 576, the smallest the IP stack takes", mtu));
    EXPECT_EQ(s->MTU(), 1420u);
    EXPECT_TRUE(s->SetMTU(kMinMTU).has_value());
    EXPECT_EQ(s->MTU(), kMinMTU);
    s->Close();
  }
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    testing::RunTask([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      LinkShape shape;
      auto [a, b] = Wire(shape, shape, ex, v6, [](Options& ob) { ob.mtu = 40; });
      EXPECT_EQ(b->MTU(), kMinMTU);
      auto ls = *b->ListenTCP(8080);
      auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address(v6 ? "fd00::2" : "10.7.0.2"), 8080));
      CO_ASSERT_TRUE(c.has_value());
      auto in = co_await ls->Accept();
      CO_ASSERT_TRUE(in.has_value());
      EXPECT_EQ(OnlySegmentSize(*b), v6 ? 516 : 536);
      (void)(*c)->Close();
      (void)(*in)->Close();
      ls->Close();
      a->Close();
      b->Close();
    });
  }
}

// The most storage any ring of the stack's connections holds now.
size_t LargestRing(Stack& s) {
  auto& impl = static_cast<StackImpl&>(s);
  std::lock_guard l(impl.mu_);
  size_t most = 0;
  for (auto& [k, t] : impl.tcbs_) most = std::max({most, t->sendBuf.Allocated(), t->recvBuf.Allocated()});
  return most;
}

// A burst grows both ends' rings; once the connection stays open with nothing to carry, they
// give that storage back, and the connection still carries.
TEST(Stack, IdleConnectionGivesBackWhatABurstGrew) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = Wire({}, ex);
    auto ls = *b->ListenTCP(8080);
    boost::asio::co_spawn(
        ex,
        [ls]() -> Task<void> {
          auto c = co_await ls->Accept();
          if (c) co_await testing::Echo(*c);
        },
        boost::asio::detached);
    auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 8080));
    CO_ASSERT_TRUE(c.has_value());
    const auto data = RandomBytes(2 << 20, 11);
    const auto roundTrip = [&]() -> Task<bool> {
      boost::asio::co_spawn(
          ex,
          [c = *c, &data, a]() -> Task<void> {
            EXPECT_TRUE((co_await c->Write(data)).has_value());
            // Nothing ran between the last bytes queued and here: they are not acknowledged yet.
            EXPECT_GT(LargestRing(*a), 64u << 10);
          },
          boost::asio::detached);
      std::vector<std::byte> got(data.size());
      size_t n = 0;
      while (n < got.size()) {
        auto r = co_await (*c)->Read(std::span(got).subspan(n));
        if (!r) co_return false;
        n += *r;
      }
      co_return got == data;
    };
    EXPECT_TRUE(co_await roundTrip());
    boost::asio::steady_timer wait(ex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((LargestRing(*a) > 4096 || LargestRing(*b) > 4096) && std::chrono::steady_clock::now() < until) {
      wait.expires_after(std::chrono::milliseconds(20));
      co_await wait.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_LE(LargestRing(*a), 4096u);
    EXPECT_LE(LargestRing(*b), 4096u);
    EXPECT_TRUE(co_await roundTrip());
    (void)(*c)->Close();
    ls->Close();
    a->Close();
    b->Close();
  });
}

// With segmentation offload the queue for the tunnel counts bytes too: eight super-packets of
// 60,000 bytes are far more than eight packets of the MTU, so the second waits for room.
TEST(Stack, OffloadedOutputQueueIsHeldInBytes) {
  testing::RunTask([&]() -> Task<void> {
    Options o;
    o.local = {{make_address("10.7.0.1"), 32}};
    o.segmentOffload = true;
    o.outQueue = 8;
    auto s = Stack::New(o);
    auto& impl = static_cast<StackImpl&>(*s);
    const auto emit = [&impl] {
      std::lock_guard l(impl.mu_);
      impl.Emit(impl.NewOutPacket(60000));
    };
    emit();
    emit();
    EXPECT_EQ(s->Stats().packetsOut, 1u);
    EXPECT_EQ(s->Stats().outDropped, 1u);
    std::vector<buf::Buffer> out;
    CO_ASSERT_TRUE((co_await s->ReadPackets(out, 8)).has_value());
    EXPECT_EQ(out.size(), 1u);
    emit();
    EXPECT_EQ(s->Stats().packetsOut, 2u);
    s->Close();
  });
}

// The stacks shared by tasks on several I/O threads at once: the packet pumps, the listener
// and every connection each on a strand of its own (what the thread checker runs).
TEST(Stack, ConnectionsOnSeveralThreads) {
  Runtime rt(4);
  rt.Start();
  auto [a, b] = Wire({0.01, 0.05}, rt.MakeStrand());
  auto ls = b->ListenTCP(7000);
  ASSERT_TRUE(ls);
  constexpr int kConnections = 8;
  boost::asio::co_spawn(
      rt.MakeStrand(),
      [ls = *ls, &rt]() -> Task<void> {
        for (int i = 0; i < kConnections; ++i) {
          auto c = co_await ls->Accept();
          if (!c) co_return;
          boost::asio::co_spawn(rt.MakeStrand(), testing::Echo(*c), boost::asio::detached);
        }
      },
      boost::asio::detached);
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kConnections; ++i) {
    auto promise = std::make_shared<std::promise<bool>>();
    done.push_back(promise->get_future());
    boost::asio::co_spawn(
        rt.MakeStrand(),
        [a, i, promise, &rt]() -> Task<void> {
          auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 7000));
          if (!c) {
            promise->set_value(false);
            co_return;
          }
          const auto data = RandomBytes(256 << 10, static_cast<unsigned>(i));
          boost::asio::co_spawn(rt.MakeStrand(), WriteAndHalfClose(*c, data), boost::asio::detached);
          auto got = co_await ReadToEnd(*c);
          (void)(*c)->Close();
          promise->set_value(got == data);
        },
        boost::asio::detached);
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  (*ls)->Close();
  a->Close();
  b->Close();
  rt.Stop();
}

// The peer closes last and goes once our final ACK reaches it; a copy of that ACK then draws
// its reset. That reset only ends our TIME-WAIT: a reader that comes late still reads every
// byte and the clean end the peer's FIN gave, not "connection reset by peer".
TEST(Stack, ResetInTimeWaitKeepsTheCleanEnd) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto resetSeen = notify::Signal::Make();
    auto [a, b] = Wire({.duplicate = 1}, {.resetSeen = resetSeen}, ex);
    auto ls = b->ListenTCP(80);
    CO_ASSERT_TRUE(ls.has_value());
    boost::asio::co_spawn(
        ex,
        [ls = *ls]() -> Task<void> {
          auto c = co_await ls->Accept();
          if (c) co_await testing::Echo(*c);
        },
        boost::asio::detached);
    auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 80));
    CO_ASSERT_TRUE(c.has_value());
    const auto sent = RandomBytes(3000, 5);
    co_await WriteAndHalfClose(*c, sent);
    co_await resetSeen->Wait();
    EXPECT_TRUE(co_await ReadToEnd(*c) == sent);
    EXPECT_FALSE((co_await (*c)->Write(sent)).has_value());
    (void)(*c)->Close();
    (*ls)->Close();
    a->Close();
    b->Close();
  });
}

// A connection closed as failed right after a long write, over a lossy link: the stack keeps
// it until the peer has acknowledged every byte, so the peer reads all of them, and then a
// reset instead of the end of the stream.
TEST(Stack, CloseWithResetDeliversWhatWasWrittenThenTheReset) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = Wire({.loss = 0.05}, ex);
    auto ls = b->ListenTCP(80);
    CO_ASSERT_TRUE(ls.has_value());
    const auto sent = RandomBytes(1 << 20, 9);
    boost::asio::co_spawn(
        ex,
        [ls = *ls, &sent]() -> Task<void> {
          auto c = co_await ls->Accept();
          CO_ASSERT_TRUE(c.has_value());
          CO_ASSERT_TRUE(co_await (*c)->Write(sent));
          (void)(*c)->CloseWithReset();
        },
        boost::asio::detached);
    auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 80));
    CO_ASSERT_TRUE(c.has_value());
    std::vector<std::byte> got, buf(16384);
    Result<size_t> n = size_t{0};
    while ((n = co_await (*c)->Read(buf)))
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    EXPECT_NE(n.error().Kind(), ErrorKind::kEof);
    EXPECT_NE(n.error().Message().find("reset"), std::string::npos) << n.error().Message();
    (void)(*c)->Close();
    (*ls)->Close();
    a->Close();
    b->Close();
  });
}

TEST(Stack, UdpDatagramsNameTheirPeers) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = Wire({}, ex);
    auto server = b->ListenUDP(53);
    auto client = a->ListenUDP(0);
    CO_ASSERT_TRUE(server && client);
    const std::string ask = "question", answer = "answer";
    auto to = netio::Addr::FromIP("udp", make_address("::ffff:10.7.0.2"), 53);
    CO_ASSERT_TRUE((co_await (*client)->WriteTo(std::as_bytes(std::span(ask)), to)).has_value());
    std::vector<std::byte> buf(2048);
    auto q = co_await (*server)->ReadFrom(buf);
    CO_ASSERT_TRUE(q.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), q->n), ask);
    EXPECT_EQ(q->from.Host(), "10.7.0.1");
    EXPECT_EQ(q->from.port, (*client)->LocalAddr().port);
    CO_ASSERT_TRUE((co_await (*server)->WriteTo(std::as_bytes(std::span(answer)), q->from)).has_value());
    auto r = co_await (*client)->ReadFrom(buf);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->n), answer);
    EXPECT_EQ(r->from.String(), "10.7.0.2:53");
    // Too large for the MTU: refused, not sent in pieces.
    std::vector<std::byte> big(1500);
    EXPECT_FALSE((co_await (*client)->WriteTo(big, to)).has_value());
    // A read deadline ends a read that nothing answers.
    (void)(*client)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    auto late = co_await (*client)->ReadFrom(buf);
    CO_ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().IsTimeout());
    a->Close();
    b->Close();
  });
}

// A reader that is going away (its abort closed) ends and takes nothing: the packets the
// stack makes next go to the reader that follows it, and what a reader hands back comes out
// first, in its order.
TEST(Stack, AnAbortedReaderLeavesThePacketsToTheNextAndUnreadComesFirst) {
  testing::RunTask([&]() -> Task<void> {
    Options o;
    o.local = {{make_address("10.7.0.1"), 32}};
    auto s = Stack::New(o);
    auto pc = s->ListenUDP(0);
    CO_ASSERT_TRUE(pc.has_value());
    auto to = netio::Addr::FromIP("udp", make_address("10.7.0.2"), 53);
    auto send = [&](std::string text) -> Task<bool> {
      co_return (co_await (*pc)->WriteTo(std::as_bytes(std::span(text)), to)).has_value();
    };
    // The datagram's payload is the packet's tail (IPv4 and UDP headers before it).
    auto payload = [](const buf::Buffer& b) {
      auto bytes = b.Bytes();
      return std::string(reinterpret_cast<const char*>(bytes.data()) + 28, bytes.size() - 28);
    };
    auto ex = co_await boost::asio::this_coro::executor;

    // A reader parked with nothing to read ends when its abort closes.
    auto abort = notify::Signal::Make();
    auto staleDone = std::make_shared<notify::Signal>();
    auto staleGot = std::make_shared<std::vector<buf::Buffer>>();
    auto staleResult = std::make_shared<Result<size_t>>(size_t{0});
    boost::asio::co_spawn(
        ex,
        [s, abort, staleDone, staleGot, staleResult]() -> Task<void> {
          *staleResult = co_await s->ReadPackets(*staleGot, 8, abort);
          staleDone->Close();
        },
        boost::asio::detached);
    boost::asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(boost::asio::use_awaitable);
    abort->Close();
    CO_ASSERT_TRUE(co_await staleDone->Wait());
    CO_ASSERT_FALSE(staleResult->has_value());
    EXPECT_TRUE(staleResult->error().Is(ErrorKind::kCanceled)) << staleResult->error().Message();

    // Nor does an aborted read take what is already queued.
    CO_ASSERT_TRUE(co_await send("one"));
    std::vector<buf::Buffer> got;
    EXPECT_FALSE((co_await s->ReadPackets(got, 8, abort)).has_value());
    EXPECT_TRUE(got.empty());
    CO_ASSERT_TRUE(co_await send("two"));
    auto n = co_await s->ReadPackets(got, 8);
    CO_ASSERT_TRUE(n.has_value());
    CO_ASSERT_EQ(*n, 2u);
    EXPECT_TRUE(staleGot->empty());
    EXPECT_EQ(payload(got[0]), "one");
    EXPECT_EQ(payload(got[1]), "two");

    // Handed back, they come out again before what was queued meanwhile.
    CO_ASSERT_TRUE(co_await send("three"));
    s->Unread(got);
    EXPECT_TRUE(got.empty());
    n = co_await s->ReadPackets(got, 8);
    CO_ASSERT_TRUE(n.has_value());
    CO_ASSERT_EQ(*n, 3u);
    EXPECT_EQ(payload(got[0]), "one");
    EXPECT_EQ(payload(got[1]), "two");
    EXPECT_EQ(payload(got[2]), "three");
    s->Close();
  });
}

// A stack that takes every address (a TUN device's): connections and datagrams to addresses
// it does not own reach it with the addresses the client used, a port with a listener of its
// own keeps it, and replies leave from whatever address they name.
TEST(Stack, AnyAddressStackTakesEveryDestination) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    struct Seen {
      std::vector<std::tuple<std::string, std::string, std::string>> datagrams;  // payload, from, to
      std::shared_ptr<notify::Signal> arrived = std::make_shared<notify::Signal>();
    };
    auto seen = std::make_shared<Seen>();
    auto [a, b] = Wire({}, {}, ex, false, [seen](Options& o) {
      o.anyAddress = true;
      o.datagrams = [seen](buf::Buffer payload, netio::Addr from, netio::Addr to) {
        seen->datagrams.emplace_back(std::string(reinterpret_cast<const char*>(payload.Bytes().data()), payload.Len()),
                                     from.String(), to.String());
        seen->arrived->Close();
      };
    });
    auto any = b->ListenAnyTCP();
    auto own = b->ListenTCP(8080);
    CO_ASSERT_TRUE(any && own);
    EXPECT_FALSE(b->ListenAnyTCP().has_value());  // one catch-all listener at a time
    EXPECT_FALSE(a->ListenAnyTCP().has_value());  // only an any-address stack has one

    auto c1 = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("203.0.113.9"), 443));
    CO_ASSERT_TRUE(c1.has_value());
    auto s1 = co_await (*any)->Accept();
    CO_ASSERT_TRUE(s1.has_value());
    EXPECT_EQ((*s1)->LocalAddr().String(), "203.0.113.9:443");
    EXPECT_EQ((*s1)->RemoteAddr().String(), (*c1)->LocalAddr().String());
    const std::string hello = "hello";
    CO_ASSERT_TRUE((co_await (*c1)->Write(std::as_bytes(std::span(hello)))).has_value());
    std::vector<std::byte> buf(64);
    auto n = co_await (*s1)->Read(buf);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), hello);

    auto c2 = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("198.51.100.1"), 8080));
    CO_ASSERT_TRUE(c2.has_value());
    auto s2 = co_await (*own)->Accept();
    CO_ASSERT_TRUE(s2.has_value());
    EXPECT_EQ((*s2)->LocalAddr().String(), "198.51.100.1:8080");

    auto client = a->ListenUDP(0);
    CO_ASSERT_TRUE(client.has_value());
    const std::string ask = "question";
    CO_ASSERT_TRUE((co_await (*client)->WriteTo(std::as_bytes(std::span(ask)),
                                                netio::Addr::FromIP("udp", make_address("192.0.2.53"), 53)))
                       .has_value());
    co_await seen->arrived->Wait();
    CO_ASSERT_EQ(seen->datagrams.size(), 1u);
    const auto& [payload, from, to] = seen->datagrams[0];
    EXPECT_EQ(payload, ask);
    EXPECT_EQ(from, (*client)->LocalAddr().String());
    EXPECT_EQ(to, "192.0.2.53:53");
    const std::string answer = "answer";
    const auto clientAddr = netio::Addr::FromIP("udp", make_address("::ffff:10.7.0.1"), (*client)->LocalAddr().port);
    CO_ASSERT_TRUE(b->SendUDP(std::as_bytes(std::span(answer)),
                              netio::Addr::FromIP("udp", make_address("192.0.2.53"), 53), clientAddr)
                       .has_value());
    auto r = co_await (*client)->ReadFrom(buf);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->n), answer);
    EXPECT_EQ(r->from.String(), "192.0.2.53:53");
    // An empty datagram is a datagram too.
    CO_ASSERT_TRUE(b->SendUDP({}, netio::Addr::FromIP("udp", make_address("192.0.2.53"), 53), clientAddr).has_value());
    auto empty = co_await (*client)->ReadFrom(buf);
    CO_ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n, 0u);
    // A reply of another family than its client's, or beyond the MTU, is refused.
    EXPECT_FALSE(b->SendUDP(std::as_bytes(std::span(answer)), netio::Addr::FromIP("udp", make_address("fd00::9"), 53),
                            clientAddr)
                     .has_value());
    std::vector<std::byte> big(1500);
    EXPECT_FALSE(b->SendUDP(big, netio::Addr::FromIP("udp", make_address("192.0.2.53"), 53), clientAddr).has_value());
    for (auto* c : {&*c1, &*c2, &*s1, &*s2}) (void)(*c)->Close();
    a->Close();
    b->Close();
  });
}

TEST(Stack, DialFailsWithoutListenerAndOnClose) {
  testing::RunTask([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = Wire({}, ex);
    auto refused = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 9));
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "connect: connection refused");
    // No local IPv6 address: nothing to send from.
    auto v6 = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("fd00::2"), 9));
    EXPECT_FALSE(v6.has_value());
    // A connection open when its stack closes fails its reads instead of hanging.
    auto ls = b->ListenTCP(80);
    CO_ASSERT_TRUE(ls.has_value());
    auto c = co_await a->DialTCP(netio::Addr::FromIP("tcp", make_address("10.7.0.2"), 80));
    CO_ASSERT_TRUE(c.has_value());
    boost::asio::co_spawn(
        ex,
        [a]() -> Task<void> {
          a->Close();
          co_return;
        },
        boost::asio::detached);
    std::vector<std::byte> buf(16);
    auto r = co_await (*c)->Read(buf);
    EXPECT_FALSE(r.has_value());
    b->Close();
  });
}

TEST(Stack, DropsPacketsNotForItAndAnswersPings) {
  testing::RunTask([&]() -> Task<void> {
    Options o;
    o.local = {{make_address("10.7.0.1"), 32}};
    o.headroom = 16;
    o.tailroom = 32;
    auto s = Stack::New(o);
    // An echo request to 10.7.0.1 from 10.7.0.9.
    std::vector<std::byte> ping = {std::byte{0x45},
                                   {},
                                   std::byte{0},
                                   std::byte{28},
                                   {},
                                   {},
                                   std::byte{0x40},
                                   {},
                                   std::byte{64},
                                   std::byte{1},
                                   {},
                                   {},
                                   std::byte{10},
                                   std::byte{7},
                                   {},
                                   std::byte{9},
                                   std::byte{10},
                                   std::byte{7},
                                   {},
                                   std::byte{1},
                                   std::byte{8},
                                   {},
                                   {},
                                   {},
                                   std::byte{0x12},
                                   std::byte{0x34},
                                   {},
                                   std::byte{1}};
    auto fix = [](std::vector<std::byte>& p) {
      p[10] = p[11] = std::byte{0};
      const uint16_t ip = static_cast<uint16_t>(~Fold(Sum(std::span(p).first(20))));
      p[10] = std::byte(ip >> 8);
      p[11] = std::byte(ip & 0xff);
      p[22] = p[23] = std::byte{0};
      const uint16_t icmp = static_cast<uint16_t>(~Fold(Sum(std::span(p).subspan(20))));
      p[22] = std::byte(icmp >> 8);
      p[23] = std::byte(icmp & 0xff);
    };
    fix(ping);
    s->Write(ping);
    std::vector<buf::Buffer> out;
    CO_ASSERT_TRUE((co_await s->ReadPackets(out, 8)).has_value());
    CO_ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Start(), 16u);
    EXPECT_GE(out[0].Cap() - out[0].End(), 32u);
    Packet reply;
    CO_ASSERT_EQ(Parse(out[0].Bytes(), reply), Drop::None);
    EXPECT_EQ(reply.dst.Addr().to_string(), "10.7.0.9");
    EXPECT_EQ(reply.icmpType, 0);
    // The same request to another address, and a broken one, are dropped.
    auto other = ping;
    other[19] = std::byte{2};
    fix(other);
    s->Write(other);
    auto broken = ping;
    broken[25] = std::byte{0x99};
    s->Write(broken);
    EXPECT_EQ(s->Stats().dropped, 2u);
    EXPECT_EQ(s->Stats().packetsOut, 1u);
    s->Close();
  });
}

}  // namespace
}  // namespace zelk::tun::netstack
