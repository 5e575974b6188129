/*
 * Drives the DNS outbound as a client would, over its stream and its packet connection, with fake
 * services in place of the real resolver. OverStream and OverPackets open a connection, send
 * queries, collect a given number of answers and close; the tests then check ids, sizes, addresses
 * and flags. Which service is installed decides the outcome: with none, clients get SERVFAIL, and
 * an InstalledService holds for the rest of its scope. The number of reads must match the answers
 * expected, since a read for an answer that never comes would wait on.
 */
#include "kernel/adapter/outbound/dns.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/dns/relay/test_service.h"

namespace zelk::outbound {
namespace {

namespace msg = dns::message;
using dns::relay::testing::FakeService;
using dns::relay::testing::Framed;
using dns::relay::testing::InstalledService;
using dns::relay::testing::Query;
using zelk::testing::RunTask;

std::shared_ptr<Dns> NewTestDns() {
  DnsOption o;
  o.Name = "dns-out";
  return NewDnsWithOption(o);
}

// Sends the framed queries in one write and reads `count` framed answers back.
std::vector<msg::Msg> OverStream(std::vector<msg::Msg> queries, size_t count) {
  return RunTask([queries, count]() -> netio::Task<std::vector<msg::Msg>> {
    auto c = co_await NewTestDns()->DialContext(Context::Background(), std::make_shared<api::Metadata>());
    std::vector<msg::Msg> out;
    if (!c) co_return out;
    std::vector<std::byte> input;
    for (const auto& q : queries) {
      auto f = Framed(q);
      input.insert(input.end(), f.begin(), f.end());
    }
    auto conn = *c;
    // Writes on a task of its own, so the answers can be read while the write is still going on
    // and the two sides of the pipe don't wait for each other.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [conn, input]() -> netio::Task<void> { (void)co_await conn->Write(input); }, boost::asio::detached);
    for (size_t i = 0; i < count; ++i) {
      std::byte len[2];
      if (!co_await netio::ReadFull(*conn, len)) break;
      // Over a stream each DNS message follows its length in two bytes, high byte first: 0x01 0x2C
      // means 300 bytes.
      std::vector<std::byte> body((size_t(len[0]) << 8) | size_t(len[1]));
      if (!co_await netio::ReadFull(*conn, body)) break;
      out.push_back(msg::Parse(body).value());
    }
    (void)conn->Close();
    co_return out;
  });
}

TEST(DnsTest, StreamGetsServfailWithoutServiceAndAnswersWithOne) {
  // Has to run before a service is installed below. Even then the client gets a proper answer with
  // its own id, not a closed stream.
  auto failed = OverStream({Query(3, "a.example.")}, 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].header.id, 3);
  EXPECT_EQ(failed[0].Rcode(), msg::rcode::ServerFailure);

  InstalledService s(std::make_shared<FakeService>(2));
  auto answers = OverStream({Query(1, "one.example."), Query(2, "two.example.")}, 2);
  // Two queries sent in one write must come back as two separate answers, in the order asked.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].header.id, 1);
  EXPECT_EQ(answers[1].header.id, 2);
  EXPECT_EQ(answers[1].answer.size(), 2u);
  EXPECT_EQ(answers[1].answer[0].name, "two.example.");
}

// `sizes` and `from` get an entry for each datagram read, `answers` only for those that parse, so
// the indexes agree only while everything parses.
struct PacketOutcome {
  std::vector<msg::Msg> answers;
  std::vector<size_t> sizes;
  std::vector<netio::Addr> from;
  std::vector<size_t> written;
};

// Writes each query to `to` and reads `reads` answers back (with a buffer of `cap` bytes).
PacketOutcome OverPackets(std::vector<std::vector<std::byte>> queries, size_t reads, size_t cap = 4096,
                          api::MetadataPtr md = nullptr) {
  return RunTask([=]() -> netio::Task<PacketOutcome> {
    auto m = md ? md : std::make_shared<api::Metadata>();
    auto pc = co_await NewTestDns()->ListenPacketContext(Context::Background(), m);
    PacketOutcome out;
    if (!pc) co_return out;
    netio::Addr to = netio::Addr::FromIP("udp", boost::asio::ip::make_address("192.0.2.53"), 53);
    for (const auto& q : queries) {
      auto n = co_await (*pc)->WriteTo(q, to);
      // A failed write is recorded as 0, which no successful write of a real query gives.
      out.written.push_back(n.value_or(0));
    }
    for (size_t i = 0; i < reads; ++i) {
      std::vector<std::byte> b(cap);
      auto r = co_await (*pc)->ReadFrom(b);
      if (!r) break;
      out.sizes.push_back(r->n);
      out.from.push_back(r->from);
      b.resize(r->n);
      auto parsed = msg::Parse(b);
      if (parsed) out.answers.push_back(*parsed);
    }
    (void)(*pc)->Close();
    co_return out;
  });
}

TEST(DnsTest, PacketsAreAnsweredFromTheAddressTheyWentTo) {
  auto failed = OverPackets({*msg::Pack(Query(9, "x.example."))}, 1);
  ASSERT_EQ(failed.answers.size(), 1u);
  EXPECT_EQ(failed.answers[0].Rcode(), msg::rcode::ServerFailure);

  InstalledService s(std::make_shared<FakeService>(1));
  auto out = OverPackets({*msg::Pack(Query(1, "a.example.")), *msg::Pack(Query(2, "b.example."))}, 2);
  ASSERT_EQ(out.answers.size(), 2u);
  // Each query has its own task, so either answer may come first; the ids are compared as a set.
  std::set<uint16_t> ids = {out.answers[0].header.id, out.answers[1].header.id};
  EXPECT_EQ(ids, (std::set<uint16_t>{1, 2}));
  // The address OverPackets wrote to, not the connection's fixed local address.
  EXPECT_EQ(out.from[0].String(), "192.0.2.53:53");
  EXPECT_EQ(out.answers[0].answer.size(), 1u);
}

TEST(DnsTest, OversizedQueriesAreDroppedAndAnswersTruncated) {
  // 300 records are far more than either size limit can hold, so both answers have to be cut.
  InstalledService s(std::make_shared<FakeService>(300));
  // One byte more than kMaxDnsPacket, the smallest size that is dropped.
  std::vector<std::byte> big(2049, std::byte{0});
  auto plain = *msg::Pack(Query(1, "big.example."));
  // Offers room for 4096 bytes, more than the outbound's own limit, so that the lower of the two
  // has to win.
  auto edns = *msg::Pack(Query(2, "big.example.", true, 4096));
  // Three writes but two reads: a third read would wait for an answer that the oversized query
  // never gets.
  auto out = OverPackets({big, plain, edns}, 2);
  EXPECT_EQ(out.written, (std::vector<size_t>{2049, plain.size(), edns.size()}));
  ASSERT_EQ(out.answers.size(), 2u) << "the 2,049-byte query gets no answer";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(out.answers[i].header.truncated);
    // A query without EDNS may get 512 bytes. The other one asked for 4096 and is held to 2048.
    // The limit is chosen by id because the order of the answers isn't fixed.
    size_t limit = out.answers[i].header.id == 1 ? 512 : 2048;
    EXPECT_LE(out.sizes[i], limit);
    // The lower bound shows that an answer is cut near its limit, not emptied: above 496 bytes for
    // the first, above 2032 for the second.
    EXPECT_GT(out.sizes[i], limit - 16);
  }
}

TEST(DnsTest, ShortReadBufferCutsTheAnswer) {
  InstalledService s(std::make_shared<FakeService>(20));
  // Twenty records take well over 100 bytes, so the buffer is what sets the size. Only the size is
  // checked, as the cut bytes need not parse.
  auto out = OverPackets({*msg::Pack(Query(1, "cut.example."))}, 1, 100);
  ASSERT_EQ(out.sizes.size(), 1u);
  EXPECT_EQ(out.sizes[0], 100u);
}

TEST(DnsTest, DestinationWithoutIpGetsTheHijackAddress) {
  auto md = std::make_shared<api::Metadata>();
  md->Host = "dns.example";
  // No queries and no reads: opening the packet connection alone has to fill in the IP, through
  // the metadata shared with the caller.
  OverPackets({}, 0, 0, md);
  EXPECT_EQ(api::IPString(md->DstIP), "127.0.0.2");
  auto with_ip = std::make_shared<api::Metadata>();
  with_ip->DstIP = boost::asio::ip::make_address("192.0.2.1");
  OverPackets({}, 0, 0, with_ip);
  // An IP that is already there must survive.
  EXPECT_EQ(api::IPString(with_ip->DstIP), "192.0.2.1");
}

// A service that never answers until its context ends.
class StuckService : public dns::relay::Service {
 public:
  netio::Task<Result<msg::Msg>> ServeMsg(Context ctx, msg::Msg) override {
    // Ends when closing the flow cancels its context, or at the time limit for one answer. Err()
    // is read only afterwards, when it has a value.
    co_await ctx.Wait();
    co_return Fail(*ctx.Err());
  }
};

TEST(DnsTest, CloseWakesAPendingReadAndLaterWritesFail) {
  InstalledService s(std::make_shared<StuckService>());
  RunTask([]() -> netio::Task<void> {
    auto pc = co_await NewTestDns()->ListenPacketContext(Context::Background(), std::make_shared<api::Metadata>());
    CO_ASSERT_TRUE(pc);
    auto q = *msg::Pack(Query(1, "slow.example."));
    // The query leaves an answer task pending, so the close below has to end that as well as the
    // read. The empty address does no harm, since it is only handed back with an answer.
    CO_ASSERT_TRUE(co_await (*pc)->WriteTo(q, netio::Addr{}));
    auto conn = *pc;
    // Closes from a second task because this coroutine is about to be suspended in the read and
    // couldn't do it itself.
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [conn]() -> netio::Task<void> {
          (void)conn->Close();
          co_return;
        },
        boost::asio::detached);
    auto r = co_await (*pc)->WaitReadFrom();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "use of closed network connection");
    // The connection object is still held here and only its queue is closed, so the write fails at
    // once and starts no new task.
    auto w = co_await (*pc)->WriteTo(q, netio::Addr{});
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "use of closed network connection");
  });
}

}  // namespace
}  // namespace zelk::outbound
