// One connection driven by hand-made segments and watched through what it sends, and two
// connections linked in memory (with lost datagrams) that carry a stream both ways and end
// with the close handshake.
#include <algorithm>
#include <functional>
#include <numeric>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/mkcp/conn.h"
#include "kernel/transport/mkcp/test_support.h"

namespace zelk::mkcp {
namespace {

using net::testconn::Sleep;
using testing::Bytes;
using namespace std::chrono_literals;

constexpr uint16_t kConv = 5;

// A connection whose datagrams are recorded (checksum authenticator, no header).
struct Recorded {
  std::shared_ptr<testing::RecordingTransport> transport = std::make_shared<testing::RecordingTransport>();
  PacketReader reader{*NewSecurity(Config{}), 0};
  std::shared_ptr<Conn> conn;

  std::vector<Segment> Sent() { return transport->Take(reader); }
};

netio::Task<Recorded> RecordedConn(Config cfg = {}) {
  Recorded r;
  auto ex = co_await boost::asio::this_coro::executor;
  r.conn = Conn::New(ex, {}, {}, kConv,
                     std::make_unique<PacketWriter>(*NewSecurity(cfg), NewPacketHeader(cfg.Header), r.transport), cfg);
  co_return r;
}

DataSegment DataAt(uint32_t number, std::string_view payload, uint32_t sendingNext = 0, uint16_t conv = kConv) {
  DataSegment d;
  d.conv = conv;
  d.number = number;
  d.sendingNext = sendingNext;
  if (!payload.empty()) {
    d.payload = buf::Buffer::New(payload.size());
    d.payload.Write(Bytes(payload));
  }
  return d;
}

std::vector<Segment> One(DataSegment d) {
  std::vector<Segment> v;
  v.emplace_back(std::move(d));
  return v;
}

std::vector<uint32_t> AckedNumbers(const std::vector<Segment>& sent) {
  std::vector<uint32_t> out;
  for (const auto& s : sent)
    if (auto* a = std::get_if<AckSegment>(&s)) out.insert(out.end(), a->numbers.begin(), a->numbers.end());
  return out;
}

bool Has(const std::vector<uint32_t>& v, uint32_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

netio::Task<Result<std::string>> ReadSome(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = co_await c.Read(std::as_writable_bytes(std::span(out)));
  if (!r) co_return Fail(r.error());
  out.resize(*r);
  co_return out;
}

TEST(MkcpConn, WriteCutsSegmentsOfTheSegmentSize) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    // A long TTI: the first transmission (woken by the write) is not repeated meanwhile.
    auto r = co_await RecordedConn(Config{.TTI = 500});
    EXPECT_EQ(r.conn->Mss(), 1326u);
    std::string data(3000, 'w');
    CO_ASSERT_TRUE(co_await r.conn->Write(Bytes(data)));
    co_await Sleep(100ms);
    std::vector<std::pair<uint32_t, size_t>> segments;
    for (const auto& s : r.Sent())
      if (auto* d = std::get_if<DataSegment>(&s)) segments.emplace_back(d->number, d->payload.Len());
    EXPECT_EQ(segments, (std::vector<std::pair<uint32_t, size_t>>{{0, 1326}, {1, 1326}, {2, 348}}));
    r.conn->Terminate();
    EXPECT_TRUE(r.transport->closed);
  });
}

TEST(MkcpConn, SegmentSizeFollowsTheWriterOverhead) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    struct Case {
      Config cfg;
      size_t mss;
    };
    const Case cases[] = {
        {Config{.MTU = 100}, 576},
        {Config{.Seed = "x"}, 1350 - 16 - 18},
        {Config{.Header = "dtls"}, 1350 - 6 - 13 - 18},
    };
    for (const auto& c : cases) {
      auto r = co_await RecordedConn(c.cfg);
      EXPECT_EQ(r.conn->Mss(), c.mss);
      r.conn->Terminate();
    }
  });
}

TEST(MkcpConn, ReceivesInOrderWithinTheWindow) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto r = co_await RecordedConn();
    auto& c = *r.conn;
    // A gap: nothing to read yet.
    c.Input(One(DataAt(1, "bc")));
    CO_ASSERT_TRUE(c.SetReadDeadline(Clock::now() + 50ms));
    auto early = co_await ReadSome(c, 16);
    CO_ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().Is(ErrorKind::kTimeout));
    CO_ASSERT_TRUE(c.SetReadDeadline(netio::kNoDeadline));
    c.Input(One(DataAt(0, "a")));
    EXPECT_EQ((co_await ReadSome(c, 2)).value_or("?"), "ab");
    EXPECT_EQ((co_await ReadSome(c, 16)).value_or("?"), "c");
    co_await Sleep(80ms);
    auto acked = AckedNumbers(r.Sent());
    EXPECT_TRUE(Has(acked, 0) && Has(acked, 1));

    // The peer has seen our acknowledgements (sendingNext 2): an old copy is not acknowledged
    // again; the window ends 776 numbers after the next expected one.
    const uint32_t window = Config{}.DownlinkWindow();
    c.Input(One(DataAt(0, "a", 2)));
    c.Input(One(DataAt(2 + window, "far", 2)));
    c.Input(One(DataAt(2 + window - 1, "edge", 2)));
    co_await Sleep(80ms);
    acked = AckedNumbers(r.Sent());
    EXPECT_FALSE(Has(acked, 0));
    EXPECT_FALSE(Has(acked, 2 + window));
    EXPECT_TRUE(Has(acked, 2 + window - 1));

    // Segments of another conversation after the first are not for this connection.
    std::vector<Segment> mixed;
    mixed.emplace_back(DataAt(2, "x", 2));
    mixed.emplace_back(DataAt(3, "y", 2, kConv + 1));
    c.Input(std::move(mixed));
    EXPECT_EQ((co_await ReadSome(c, 16)).value_or("?"), "x");
    c.Terminate();
  });
}

// Unread segments shrink the receive window: what lies beyond it is neither taken nor
// acknowledged, so a reader that falls behind holds the peer back instead of growing the
// buffer; reading opens the window again and an acknowledgement tells the peer at once.
TEST(MkcpConn, UnreadSegmentsShutTheWindowAndReadingReopensIt) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto r = co_await RecordedConn();
    auto& c = *r.conn;
    const uint32_t window = Config{}.DownlinkWindow();
    for (uint32_t n = 0; n < window + 10; ++n) c.Input(One(DataAt(n, "s")));
    co_await Sleep(120ms);
    auto sent = r.Sent();
    auto acked = AckedNumbers(sent);
    EXPECT_TRUE(Has(acked, 0) && Has(acked, window - 1));
    EXPECT_FALSE(Has(acked, window));
    EXPECT_FALSE(Has(acked, window + 9));
    uint32_t edge = 0;
    for (const auto& s : sent)
      if (auto* a = std::get_if<AckSegment>(&s)) edge = a->receivingWindow;
    EXPECT_EQ(edge, window) << "every number before it unread";

    std::string all(2 * window, '\0');
    auto n = co_await c.Read(std::as_writable_bytes(std::span(all)));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, size_t(window));
    co_await Sleep(120ms);
    edge = 0;
    for (const auto& s : r.Sent())
      if (auto* a = std::get_if<AckSegment>(&s)) edge = a->receivingWindow;
    EXPECT_EQ(edge, 2 * window);
    c.Input(One(DataAt(window, "t")));
    EXPECT_EQ((co_await ReadSome(c, 16)).value_or("?"), "t");
    c.Terminate();
  });
}

// The one acknowledgement that reopens a drained window is lost: the peer, waiting at the old
// edge with nothing in flight, only pings, and each ping is answered with the window.
TEST(MkcpConn, APingLearnsAReopeningWhoseAcknowledgementWasLost) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto r = co_await RecordedConn();
    auto& c = *r.conn;
    const uint32_t window = Config{}.DownlinkWindow();
    for (uint32_t n = 0; n < window; ++n) c.Input(One(DataAt(n, "s")));
    std::string all(2 * window, '\0');
    auto n = co_await c.Read(std::as_writable_bytes(std::span(all)));
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, size_t(window));
    co_await Sleep(120ms);
    (void)r.Sent();  // lost, the reopening with them

    const auto edgeAnswering = [&](uint32_t sendingNext) -> netio::Task<uint32_t> {
      std::vector<Segment> ping;
      ping.emplace_back(CmdOnlySegment{.conv = kConv, .cmd = kCommandPing, .sendingNext = sendingNext});
      c.Input(std::move(ping));
      co_await Sleep(120ms);
      uint32_t edge = 0;
      for (const auto& s : r.Sent())
        if (auto* a = std::get_if<AckSegment>(&s)) edge = a->receivingWindow;
      co_return edge;
    };
    EXPECT_EQ(co_await edgeAnswering(window), 2 * window);
    EXPECT_EQ(co_await edgeAnswering(window), 2 * window) << "every ping, not the first alone";
    c.Input(One(DataAt(window, "t", window)));
    EXPECT_EQ((co_await ReadSome(c, 16)).value_or("?"), "t");
    c.Terminate();
  });
}

TEST(MkcpConn, CloseAndDeadlinesOnAClosedConnection) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto r = co_await RecordedConn();
    auto& c = *r.conn;
    c.Input(One(DataAt(0, "left")));
    EXPECT_TRUE(c.Close());
    EXPECT_EQ(c.State(), ConnState::kDraining);
    auto again = c.Close();
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "use of closed network connection");
    auto w = co_await c.Write(Bytes("late"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
    EXPECT_FALSE(c.SetReadDeadline(Clock::now()));
    EXPECT_EQ((co_await ReadSome(c, 16)).value_or("?"), "left");
    auto end = co_await ReadSome(c, 16);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorKind::kEof));
    // Nothing was queued: the next flush sends close commands, with the draining flag gone.
    co_await Sleep(80ms);
    bool close_sent = false;
    for (const auto& s : r.Sent())
      if (auto* cmd = std::get_if<CmdOnlySegment>(&s); cmd && cmd->cmd == kCommandClose) close_sent = true;
    EXPECT_TRUE(close_sent);
    EXPECT_EQ(c.State(), ConnState::kClosing);
    // The peer's close command completes the handshake.
    std::vector<Segment> close;
    close.emplace_back(CmdOnlySegment{.conv = kConv, .cmd = kCommandClose});
    c.Input(std::move(close));
    EXPECT_EQ(c.State(), ConnState::kClosed);
    EXPECT_TRUE(r.transport->closed);
  });
}

TEST(MkcpConn, AcknowledgementsEmptyTheSendQueue) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    // Ticks every 200 ms: a first transmission is due again after 200 ms at the earliest.
    auto r = co_await RecordedConn(Config{.TTI = 200});
    auto& c = *r.conn;
    std::string data(5 * 1326, 'q');
    CO_ASSERT_TRUE(co_await c.Write(Bytes(data)));
    co_await Sleep(80ms);
    auto first = r.Sent();
    size_t sent = 0;
    uint32_t stamp = 0;
    for (const auto& s : first)
      if (auto* d = std::get_if<DataSegment>(&s)) {
        ++sent;
        stamp = d->timestamp;
      }
    EXPECT_EQ(sent, 5u);
    // Acknowledge 0, 1 and 3 by number; 2 and 4 come again after the time-out.
    AckSegment ack{
        .conv = kConv, .receivingWindow = 1000, .receivingNext = 0, .timestamp = stamp, .numbers = {0, 1, 3}};
    std::vector<Segment> in;
    in.emplace_back(ack);
    c.Input(std::move(in));
    co_await Sleep(500ms);
    std::vector<uint32_t> resent;
    for (const auto& s : r.Sent())
      if (auto* d = std::get_if<DataSegment>(&s)) {
        resent.push_back(d->number);
        EXPECT_EQ(d->sendingNext, 2u);
      }
    EXPECT_TRUE(Has(resent, 2) && Has(resent, 4));
    EXPECT_FALSE(Has(resent, 0) || Has(resent, 1) || Has(resent, 3));
    // receivingNext past everything: nothing is left to send, and the peer hears of it.
    AckSegment all{.conv = kConv, .receivingWindow = 1000, .receivingNext = 5};
    in.clear();
    in.emplace_back(all);
    c.Input(std::move(in));
    co_await Sleep(250ms);
    bool pinged = false;
    for (const auto& s : r.Sent()) {
      EXPECT_FALSE(std::holds_alternative<DataSegment>(s));
      if (auto* p = std::get_if<CmdOnlySegment>(&s); p && p->cmd == kCommandPing) pinged = p->sendingNext == 5;
    }
    EXPECT_TRUE(pinged);
    c.Terminate();
  });
}

// Two connections whose datagrams go straight to each other, every seventh one lost unless
// told otherwise.
struct LinkedPair {
  std::shared_ptr<testing::LinkTransport> ab, ba;
  std::shared_ptr<Conn> a, b;
};

netio::Task<LinkedPair> Link(
    Config cfg, std::function<bool(size_t)> drop = [](size_t i) { return i % 7 == 3; }) {
  LinkedPair p;
  p.ab = std::make_shared<testing::LinkTransport>(PacketReader(*NewSecurity(cfg), NewPacketHeader(cfg.Header)->Size()),
                                                  drop);
  p.ba = std::make_shared<testing::LinkTransport>(PacketReader(*NewSecurity(cfg), NewPacketHeader(cfg.Header)->Size()),
                                                  drop);
  auto ex = co_await boost::asio::this_coro::executor;
  p.a = Conn::New(ex, {}, {}, kConv,
                  std::make_unique<PacketWriter>(*NewSecurity(cfg), NewPacketHeader(cfg.Header), p.ab), cfg);
  p.b = Conn::New(ex, {}, {}, kConv,
                  std::make_unique<PacketWriter>(*NewSecurity(cfg), NewPacketHeader(cfg.Header), p.ba), cfg);
  p.ab->Connect(p.b);
  p.ba->Connect(p.a);
  co_return p;
}

std::string Pattern(size_t n, char base) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(base + (i * 7 + i / 1000) % 23);
  return s;
}

netio::Task<void> WriteAll(std::shared_ptr<Conn> c, std::string data) { EXPECT_TRUE(co_await c->Write(Bytes(data))); }

netio::Task<std::string> ReadExactly(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(out)));
  if (!r) ADD_FAILURE() << r.error().Message();
  co_return out;
}

TEST(MkcpConn, LinkedPairCarriesBothWaysThroughLossAndCloses) {
  struct Case {
    const char* name;
    Config cfg;
  };
  const Case cases[] = {
      {"checksum", Config{}},
      {"seed, header and congestion control", Config{.Congestion = true, .Seed = "k", .Header = "srtp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto p = co_await Link(c.cfg);
      auto ex = co_await boost::asio::this_coro::executor;
      const std::string up = Pattern(300000, 'a'), down = Pattern(200000, 'A');
      boost::asio::co_spawn(ex, WriteAll(p.a, up), boost::asio::detached);
      boost::asio::co_spawn(ex, WriteAll(p.b, down), boost::asio::detached);
      EXPECT_TRUE(co_await ReadExactly(*p.b, up.size()) == up);
      EXPECT_TRUE(co_await ReadExactly(*p.a, down.size()) == down);

      // a closes: b learns it from the draining flag and the close command, closes after
      // 4 s, and its close command ends a's handshake.
      EXPECT_TRUE(p.a->Close());
      auto end = co_await ReadSome(*p.b, 16);
      CO_ASSERT_FALSE(end);
      EXPECT_TRUE(end.error().Is(ErrorKind::kEof));
      for (int i = 0; i < 150 && !(p.ab->closed && p.ba->closed); ++i) co_await Sleep(100ms);
      EXPECT_TRUE(p.ab->closed);
      EXPECT_TRUE(p.ba->closed);
      EXPECT_EQ(p.a->State(), ConnState::kClosed);
      EXPECT_EQ(p.b->State(), ConnState::kClosed);
    });
  }
}

TEST(MkcpConn, EachReceivedSegmentIsAcknowledgedOnce) {
  struct Case {
    const char* name;
    std::function<bool(size_t)> drop;
  };
  const Case cases[] = {
      {"no loss", nullptr},
      {"every seventh datagram lost", [](size_t i) { return i % 7 == 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto p = co_await Link(Config{}, c.drop);
      auto ex = co_await boost::asio::this_coro::executor;
      const std::string up = Pattern(1000000, 'a');
      boost::asio::co_spawn(ex, WriteAll(p.a, up), boost::asio::detached);
      EXPECT_TRUE(co_await ReadExactly(*p.b, up.size()) == up);
      // a leaves draining once every segment of it is acknowledged.
      EXPECT_TRUE(p.a->Close());
      for (int i = 0; i < 200 && p.a->State() == ConnState::kDraining; ++i) co_await Sleep(50ms);
      EXPECT_NE(p.a->State(), ConnState::kDraining);
      // Every copy that reached b is acknowledged at most once, and no acknowledgement goes
      // out without a data segment that asked for it.
      const size_t data = p.ab->dataSegments, acks = p.ba->ackSegments, numbers = p.ba->ackNumbers;
      const size_t segments = (up.size() + p.a->Mss() - 1) / p.a->Mss();
      EXPECT_GE(data, segments);
      // Acknowledgements are counted as they arrive at a; one datagram in seven is lost on
      // that way too, and a busy machine packs more numbers into each datagram, so a lost one
      // takes more than a seventh of them (the cumulative number covers what it carried).
      EXPECT_GE(numbers, segments * 3 / 4);
      EXPECT_LE(numbers, data);
      EXPECT_LE(acks, data);
      p.a->Terminate();
      p.b->Terminate();
    });
  }
}

TEST(MkcpConn, AFlushPacksItsAcknowledgementsIntoDatagramsOfTheMTU) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    struct Case {
      const char* name;
      Config cfg;
      size_t nonce;
    };
    const Case cases[] = {
        {"checksum", Config{.TTI = 500}, 0},
        {"seeded, with a header", Config{.TTI = 500, .Seed = "s", .Header = "wechat-video"}, 12},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = co_await RecordedConn(c.cfg);
      // 300 segments in one datagram: three acknowledgements of at most 128 numbers, which
      // one flush sends together.
      std::vector<Segment> in;
      for (uint32_t n = 0; n < 300; ++n) in.emplace_back(DataAt(n, "x"));
      r.conn->Input(std::move(in));
      co_await Sleep(100ms);
      std::vector<std::vector<std::byte>> datagrams;
      {
        std::lock_guard lock(r.transport->mu);
        datagrams.swap(r.transport->datagrams);
      }
      PacketReader reader(*NewSecurity(c.cfg), NewPacketHeader(c.cfg.Header)->Size());
      std::vector<uint32_t> acked;
      size_t withAcks = 0;
      for (auto& d : datagrams) {
        EXPECT_LE(d.size(), c.cfg.EffectiveMTU() + c.nonce);
        auto segments = reader.Read(d);
        const auto numbers = AckedNumbers(segments);
        withAcks += numbers.empty() ? 0 : 1;
        acked.insert(acked.end(), numbers.begin(), numbers.end());
      }
      EXPECT_EQ(withAcks, 1u);
      std::vector<uint32_t> want(300);
      std::iota(want.begin(), want.end(), 0);
      std::sort(acked.begin(), acked.end());
      EXPECT_EQ(acked, want);
      r.conn->Terminate();
    }
  });
}

TEST(MkcpConn, LostAcknowledgementsAreMadeGoodByTheRetransmittedCopy) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto r = co_await RecordedConn();
    auto& c = *r.conn;
    c.Input(One(DataAt(0, "a")));
    c.Input(One(DataAt(2, "c")));
    co_await Sleep(80ms);
    auto acked = AckedNumbers(r.Sent());
    EXPECT_TRUE(Has(acked, 0) && Has(acked, 2));
    // Acknowledged once: later flushes do not repeat them.
    co_await Sleep(300ms);
    EXPECT_TRUE(AckedNumbers(r.Sent()).empty());

    // Both acknowledgements were lost, so both segments come again: the one still waiting
    // for its gap is acknowledged by number, the delivered one by receivingNext.
    c.Input(One(DataAt(0, "a")));
    c.Input(One(DataAt(2, "c")));
    co_await Sleep(80ms);
    bool covered = false;
    acked.clear();
    for (const auto& s : r.Sent()) {
      if (auto* a = std::get_if<AckSegment>(&s)) {
        covered = covered || a->receivingNext == 1;
        acked.insert(acked.end(), a->numbers.begin(), a->numbers.end());
      }
    }
    EXPECT_TRUE(covered);
    EXPECT_TRUE(Has(acked, 2));
    EXPECT_FALSE(Has(acked, 0));

    // A flood of copies in one datagram: no more numbers than one downlink window.
    std::vector<Segment> flood;
    for (int i = 0; i < 5000; ++i) flood.emplace_back(DataAt(3, "d"));
    c.Input(std::move(flood));
    co_await Sleep(80ms);
    acked = AckedNumbers(r.Sent());
    EXPECT_GE(acked.size(), 1u);
    EXPECT_LE(acked.size(), size_t(Config{}.DownlinkWindow()));
    c.Terminate();
  });
}

}  // namespace
}  // namespace zelk::mkcp
