/*
 * Exercises the two relays through the process-wide service slot, using fake services that return
 * a chosen number of A records or fail. For single queries the fixture packs the message, passes
 * it to relayDnsPacket and parses the reply, so the tests compare messages rather than bytes.
 * Streams run over a pair of connected ends: RunStream spawns RelayDnsConn on one end, writes the
 * input from a second task and collects the answers on the other. Tests that need a missing
 * service rely on the fixture having emptied the slot after the test before them.
 */
#include "kernel/dns/relay/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/dns/relay/test_service.h"

namespace zelk::dns::relay {
namespace {

namespace msg = message;

using testing::FakeService;
using testing::Framed;
using testing::Query;

class RelayTest : public ::testing::Test {
 protected:
  // A service left in the slot would go on answering in the next test, and those that expect
  // "couldn't find ip" or SERVFAIL from an empty slot would fail.
  void TearDown() override { SetService(nullptr); }

  // Runs one query through relayDnsPacket and parses the reply.
  msg::Msg Relay(const msg::Msg& q, size_t limit, size_t* wire_size = nullptr) {
    auto wire = msg::Pack(q);
    EXPECT_TRUE(wire);
    // The answer's bytes may view this buffer or the answer's own spill, so both have to stay
    // alive until Parse has read them.
    std::vector<std::byte> buf(2048);
    auto answer = zelk::testing::RunTask([&]() -> netio::Task<Result<Answer>> {
      co_return co_await relayDnsPacket(Context::Background(), *wire, buf, limit);
    });
    EXPECT_TRUE(answer) << answer.error().Message();
    if (wire_size) *wire_size = answer->bytes.size();
    auto parsed = msg::Parse(answer->bytes);
    EXPECT_TRUE(parsed);
    return *parsed;
  }
};

TEST_F(RelayTest, ServeMsgWithoutServiceCannotFindIp) {
  auto r = zelk::testing::RunTask([]() -> netio::Task<Result<msg::Msg>> {
    co_return co_await ServeMsg(Context::Background(), Query(1, "a.example."));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "couldn't find ip");
}

TEST_F(RelayTest, ServeMsgWithoutServiceAndRequestSize) {
  msg::Msg q;
  q.question.push_back({"a.test.", msg::type::A, msg::kClassINET});
  EXPECT_EQ(RequestUDPSize(q), 512);
  q.edns = msg::Edns0{};
  q.edns->udp_size = 4096;
  EXPECT_EQ(RequestUDPSize(q), 4096);
  auto served = zelk::testing::RunTask([q] { return ServeMsg(Context(), q); });
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "couldn't find ip");
}

TEST_F(RelayTest, FailingOrMissingServiceGivesServfailReply) {
  // The first pass leaves the slot empty and the second installs a service that fails; the client
  // must see the same SERVFAIL for both.
  for (bool install : {false, true}) {
    if (install) SetService(std::make_shared<FakeService>(-1));
    msg::Msg q = Query(0x4242, "a.example.");
    q.header.checking_disabled = true;
    msg::Msg r = Relay(q, 0);
    EXPECT_EQ(r.header.id, 0x4242);
    EXPECT_TRUE(r.header.response);
    EXPECT_TRUE(r.header.recursion_desired);
    EXPECT_TRUE(r.header.checking_disabled);
    EXPECT_EQ(r.Rcode(), msg::rcode::ServerFailure);
    ASSERT_EQ(r.question.size(), 1u);
    EXPECT_EQ(r.question[0].name, "a.example.");
    EXPECT_TRUE(r.answer.empty());
  }
}

TEST_F(RelayTest, ServiceAnswerBecomesReplyWithItsRcode) {
  SetService(std::make_shared<FakeService>(2, msg::rcode::NameError));
  msg::Msg r = Relay(Query(7, "b.example."), 0);
  EXPECT_EQ(r.header.id, 7);
  EXPECT_TRUE(r.header.recursion_available);
  EXPECT_EQ(r.Rcode(), msg::rcode::NameError);
  ASSERT_EQ(r.answer.size(), 2u);
  EXPECT_EQ(std::get<msg::AData>(r.answer[1].data).addr, (std::array<uint8_t, 4>{10, 0, 0, 1}));
}

TEST_F(RelayTest, SizeLimitTruncatesToTheQueryPayloadSize) {
  SetService(std::make_shared<FakeService>(300));
  // The expected ceiling is the payload size, raised to 512 if lower, then capped by the limit:
  // 100 becomes 512, and 4096 under a limit of 2048 becomes 2048.
  struct Case {
    bool edns;
    uint16_t udp;
    size_t limit;
    size_t max;
  } cases[] = {
      {false, 0, 2048, 512},     // no EDNS0: 512
      {true, 4096, 2048, 2048},  // the limit is smaller
      {true, 1232, 2048, 1232},  // the payload size is smaller
      {true, 100, 2048, 512},    // never below 512
  };
  for (const auto& c : cases) {
    size_t size = 0;
    msg::Msg r = Relay(Query(1, "c.example.", c.edns, c.udp), c.limit, &size);
    EXPECT_LE(size, c.max);
    // A record with a compressed name takes 16 bytes, so less than that may stay unused. Without
    // EDNS0, 27 bytes of header and question plus 30 records give 507 of 512.
    EXPECT_GT(size, c.max - 16) << "as many records as fit";
    EXPECT_TRUE(r.header.truncated);
  }
  // Without a limit (TCP) nothing is cut: 300 records need more than 2,048 bytes.
  size_t size = 0;
  msg::Msg r = Relay(Query(1, "c.example."), 0, &size);
  EXPECT_EQ(r.answer.size(), 300u);
  EXPECT_FALSE(r.header.truncated);
  EXPECT_GT(size, 2048u);
}

TEST_F(RelayTest, QueryThatIsNotDnsFails) {
  // Five bytes cannot hold the 12-byte DNS header, so parsing fails before any service is asked.
  std::vector<std::byte> junk(5, std::byte{1});
  std::vector<std::byte> buf(512);
  auto r = zelk::testing::RunTask(
      [&]() -> netio::Task<Result<Answer>> { co_return co_await relayDnsPacket(Context::Background(), junk, buf, 0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns: message too short for header");
}

// The client's side of a stream: the answers read back (their ids) and how the stream ended.
struct StreamOutcome {
  // An answer that does not parse is entered as id 0, so the list still has one entry per frame
  // read.
  std::vector<uint16_t> ids;
  std::vector<size_t> answers;
  // The error of the length read that ended the loop; it stays empty when the stream breaks off
  // inside an answer's body.
  std::string end;
  Result<void> relay;
};

// Relay, writer and reader share one executor. The input is written from its own task so that
// answers can be read while later queries are still going in.
StreamOutcome RunStream(std::vector<std::byte> input) {
  return zelk::testing::RunTask([input = std::move(input)]() -> netio::Task<StreamOutcome> {
    auto [client, server] = deadline::Pipe();
    auto ex = co_await boost::asio::this_coro::executor;
    StreamOutcome out;
    boost::asio::co_spawn(
        ex,
        [&, server]() -> netio::Task<void> {
          out.relay = co_await RelayDnsConn(Context::Background(), server, Duration::zero());
        },
        boost::asio::detached);
    // The write's result is ignored because the relay may close its end before it has taken all
    // the input, as the tests with a bad last frame provoke.
    boost::asio::co_spawn(
        ex, [client, input]() -> netio::Task<void> { (void)co_await client->Write(input); }, boost::asio::detached);
    for (;;) {
      std::byte len[2];
      auto r = co_await netio::ReadFull(*client, len);
      if (!r) {
        out.end = r.error().Message();
        break;
      }
      // The length is big-endian: bytes 0x01 0x02 mean a body of 258 bytes.
      std::vector<std::byte> body((size_t(len[0]) << 8) | size_t(len[1]));
      if (!co_await netio::ReadFull(*client, body)) break;
      auto m = msg::Parse(body);
      out.ids.push_back(m ? m->header.id : 0);
      out.answers.push_back(m ? m->answer.size() : 0);
    }
    (void)client->Close();
    co_return out;
  });
}

TEST_F(RelayTest, StreamAnswersFramedQueriesInOrder) {
  SetService(std::make_shared<FakeService>(1));
  auto input = Framed(Query(1, "one.example."));
  auto second = Framed(Query(2, "two.example."));
  input.insert(input.end(), second.begin(), second.end());
  // Then a frame longer than 16,384 bytes ends the relay.
  input.push_back(std::byte{0x40});
  // With the byte before it this gives the length 0x4001, which is 16,385 and one above
  // kMaxStreamQuery. No body follows, since the length alone ends the relay.
  input.push_back(std::byte{0x01});
  auto out = RunStream(input);
  EXPECT_EQ(out.ids, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(out.answers, (std::vector<size_t>{1, 1}));
  EXPECT_TRUE(out.relay);
  EXPECT_FALSE(out.end.empty());
}

TEST_F(RelayTest, StreamCarriesAnswersLargerThanItsBuffer) {
  // At 16 bytes a record the answer exceeds the 16,384-byte query buffer yet still fits a 16-bit
  // frame length.
  SetService(std::make_shared<FakeService>(2000));  // about 32 KB of answers
  auto input = Framed(Query(8, "many.example."));
  input.push_back(std::byte{0xff});  // then an oversized frame ends the relay
  input.push_back(std::byte{0xff});
  auto out = RunStream(input);
  EXPECT_EQ(out.ids, (std::vector<uint16_t>{8}));
  EXPECT_EQ(out.answers, (std::vector<size_t>{2000}));
}

TEST_F(RelayTest, StreamGivesServfailWithoutServiceAndEndsOnJunk) {
  auto input = Framed(Query(5, "x.example."));
  // A correctly framed body of 3 bytes: it passes the length check and fails in the parser, so the
  // relay ends with an error here, unlike after an oversized frame.
  std::vector<std::byte> junk = {std::byte{0}, std::byte{3}, std::byte{1}, std::byte{2}, std::byte{3}};
  input.insert(input.end(), junk.begin(), junk.end());
  auto out = RunStream(input);
  EXPECT_EQ(out.ids, (std::vector<uint16_t>{5}));
  ASSERT_FALSE(out.relay);
  EXPECT_EQ(out.relay.error().Message(), "dns: message too short for header");
}

}  // namespace
}  // namespace zelk::dns::relay
