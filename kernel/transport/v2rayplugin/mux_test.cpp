// The Mux.Cool stream on scripted connections: the frames it sends, the frames it skips, and
// a close that a stuck write does not hold up.
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/v2rayplugin/mux.h"

namespace zelk::v2rayplugin {
namespace {

using net::testconn::AsBytes;
using net::testconn::ReadAll;
using net::testconn::WritesConn;

// Goes through unsigned char so that a byte of 0x80 or more is not sign-extended: 0xE8 gives "e8".
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Byte values are given as ints so that zero bytes stay in the string; a plain literal would end
// at the first one.
std::string Bin(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

netio::Task<std::shared_ptr<Mux>> Over(netio::ConnPtr raw) {
  auto m = NewMux(std::move(raw), 0, 0, "127.0.0.1", "", co_await boost::asio::this_coro::executor);
  co_return *m;
}

TEST(Mux, FirstWriteCarriesTheNewStreamFrame) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto raw = std::make_shared<WritesConn>();
    auto mux = co_await Over(raw);
    EXPECT_TRUE(mux->NeedHandshake());
    CO_ASSERT_TRUE(co_await mux->Write(AsBytes("hello")));
    CO_ASSERT_TRUE(co_await mux->Write(AsBytes("world")));
    CO_ASSERT_EQ(raw->writes.size(), size_t{2});
    // 14 is the new-stream frame: 2 bytes of length and 12 of metadata (id 2, status 1, option 1,
    // network 1, port 2, address type 1, IPv4 4). 8 is the head of the data frame (length 2,
    // metadata 4, payload length 2), and 5 is "hello".
    EXPECT_EQ(raw->writes[0].size(), 14u + 8u + 5u);
    // The option byte of the new-stream frame is 0, so no payload length follows it; "hello"
    // travels in the data frame behind it, whose option is 1.
    EXPECT_EQ(Hex(raw->writes[0]),
              "000c0000010001000001"
              "7f000001"
              "0004000002010005" +
                  Hex("hello"));
    EXPECT_EQ(Hex(raw->writes[1]), "0004000002010005" + Hex("world"));
    EXPECT_FALSE(mux->NeedHandshake());
  });
}

// An IPv4-mapped IPv6 host must go out as plain IPv4 (type 1, four bytes), and "udp" must turn the
// network byte into 2. Port 80 shows as 0050.
TEST(Mux, NewStreamFrameAddresses) {
  struct Case {
    std::string host, network, hex;
  };
  for (const auto& c : std::vector<Case>{
           {"::ffff:10.0.0.1", "", "00000100010050010a000001"},
           {"2001:db8::1", "udp",
            "0000010002005003"
            "20010db8000000000000000000000001"},
       }) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto raw = std::make_shared<WritesConn>();
      auto m = NewMux(raw, 0, 80, c.host, c.network, co_await boost::asio::this_coro::executor);
      CO_ASSERT_TRUE(m);
      // An empty first write still sends the new-stream frame, followed by a data frame with no
      // payload, which is 8 bytes long.
      CO_ASSERT_TRUE(co_await (*m)->Write(AsBytes("")));
      std::string w = raw->writes.at(0);
      // Cuts off the 2-byte length in front and the 8-byte empty data frame behind, which leaves
      // the metadata.
      EXPECT_EQ(Hex(w.substr(2, w.size() - 2 - 8)), c.hex) << c.host;
      // The length prefix counts the metadata alone: 12 for the IPv4 case, 24 for the IPv6 one.
      EXPECT_EQ(size_t(uint8_t(w[0]) << 8 | uint8_t(w[1])), w.size() - 2 - 8);
    });
  }
  // A domain name fails when the mux is made, before there is anything to write.
  testing::RunTask([&]() -> netio::Task<void> {
    auto m =
        NewMux(std::make_shared<WritesConn>(), 0, 80, "example.com", "", co_await boost::asio::this_coro::executor);
    EXPECT_FALSE(m);
  });
}

TEST(Mux, ReadsDataFramesAndSkipsTheRest) {
  testing::RunTask([&]() -> netio::Task<void> {
    // The padded keep-alive has 6 bytes of metadata, so the two 9s must be skipped before its
    // payload length of 2 is read, and then "zz" with it. 0x03E8 is a data frame of 1000 bytes.
    std::string stream = Bin({0, 4, 0, 0, 4, 0}) +                     // keep-alive
                         Bin({0, 4, 0, 0, 2, 1, 0, 3}) + "abc" +       // data
                         Bin({0, 6, 0, 0, 4, 1, 9, 9, 0, 2}) + "zz" +  // keep-alive, padded, with data
                         Bin({0, 4, 0, 0, 2, 1, 0x03, 0xE8}) + std::string(1000, 'd') + Bin({0, 4, 0, 0, 3, 0});  // end
    auto raw = std::make_shared<WritesConn>(std::deque<std::string>{stream});
    auto mux = co_await Over(raw);
    std::vector<std::byte> buf(300);
    // One read passes over the keep-alive and stops at the end of the data frame: 3 bytes,
    // although the buffer holds 300.
    auto n = co_await mux->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    std::vector<size_t> sizes;
    for (;;) {
      auto r = co_await mux->Read(buf);
      if (!r) {
        EXPECT_EQ(r.error().Kind(), ErrorKind::kEof);
        break;
      }
      sizes.push_back(*r);
    }
    // The 1000-byte frame comes out in pieces of the buffer's size, 3 x 300 + 100, and the end
    // frame then reads as EOF. A leaked keep-alive payload would show up as an extra 2.
    EXPECT_EQ(sizes, (std::vector<size_t>{300, 300, 300, 100}));
  });
}

TEST(Mux, HostileHeads) {
  struct Case {
    std::string stream, error;
  };
  // In order: 0x0201 is 513, one over kMaxMetadata; 2 is less than the four bytes that id, status
  // and option take; four bytes of metadata are announced but one arrives; the payload length is
  // cut after its first byte.
  for (const auto& c : std::vector<Case>{{Bin({0x02, 0x01}), "invalid metalen"},
                                         {Bin({0, 2, 0, 0}), "invalid metalen"},
                                         {Bin({0, 4, 0}), "unexpected EOF"},
                                         {Bin({0, 4, 0, 0, 2, 1, 0}), "unexpected EOF"}}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto mux = co_await Over(std::make_shared<WritesConn>(std::deque<std::string>{c.stream}));
      std::vector<std::byte> buf(16);
      auto r = co_await mux->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error) << Hex(c.stream);
    });
  }
}

// With no write before it, the new-stream frame stays unsent and the end frame (status 3, option
// 0) goes out alone. The connection lives outside the task because Close is no coroutine and the
// frame is sent by a task of its own, so the result is looked at after RunTask returns.
TEST(Mux, CloseBeforeAnyWriteSendsOnlyTheEndFrame) {
  auto raw = std::make_shared<WritesConn>();
  testing::RunTask([&]() -> netio::Task<void> {
    auto mux = co_await Over(raw);
    EXPECT_TRUE(mux->Close());
  });
  ASSERT_EQ(raw->writes.size(), 1u);
  EXPECT_EQ(Hex(raw->writes[0]), "000400000300");
  EXPECT_TRUE(raw->closed);
}

// The connections under a closed mux go with its last task, not later on the timer thread
// (where the I/O context they belong to may be gone).
TEST(Mux, ClosedStreamLeavesNothingToTheTimerThread) {
  // A weak pointer watches the connection without keeping it alive. The task's own references are
  // gone when RunTask returns, so one still held elsewhere, as by a pending timer, would keep it
  // from expiring.
  std::weak_ptr<netio::Conn> inner;
  testing::RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    inner = a;
    auto mux = co_await Over(a);
    CO_ASSERT_TRUE(co_await mux->Write(AsBytes("x")));
    EXPECT_TRUE(mux->Close());
    (void)b->Close();
  });
  EXPECT_TRUE(inner.expired());
}

// Writes wait until the connection is closed.
class StuckConn : public WritesConn {
 public:
  // The context serves as a one-time signal: Write waits on it and Close cancels it.
  StuckConn() { std::tie(closed_ctx_, close_) = WithCancel(Context::Background()); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override {
    co_await closed_ctx_.Wait();
    co_return Fail(ErrNetClosing());
  }
  // Marked closed before the stuck write wakes: the test reads the marks once the write's
  // task has ended, and the timer thread that closes must have written them by then.
  Result<void> Close() override {
    closed_at = Clock::now();
    auto r = WritesConn::Close();
    close_();
    return r;
  }
  TimePoint closed_at{};

 private:
  Context closed_ctx_;
  CancelFunc close_;
};

TEST(Mux, StuckEndFrameIsGivenUpAfterASecond) {
  auto raw = std::make_shared<StuckConn>();
  TimePoint start;
  testing::RunTask([&]() -> netio::Task<void> {
    auto mux = co_await Over(raw);
    // Taken inside the task, right before Close, so that the setup is not counted.
    start = Clock::now();
    EXPECT_TRUE(mux->Close());
  });
  ASSERT_TRUE(raw->closed);
  auto took = raw->closed_at - start;
  // The lower bound sits a little under the one second that Close allows, and shows that the end
  // frame was given its time; the upper one leaves room for a slow machine. The time measured is
  // that of the inner Close, not of RunTask's return.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zelk::v2rayplugin
