/*
 * Checks the connection adapters and the upstream search against scripted connections, stub
 * classes and real loopback UDP sockets. Asynchronous cases run as one coroutine under RunTask,
 * and shared counters, weak pointers and the script's own records show what happened below the
 * wrapper. The stub types near the end exist to build a chain of layers for the search.
 */
#include "kernel/common/net/adapters.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "kernel/common/net/buffered.h"
#include "kernel/common/net/cached.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/net/upstream.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::net {
namespace {

namespace asio = boost::asio;
using namespace testconn;
using namespace std::chrono_literals;

TEST(EarlyConn, FailedResponseFailsEveryReadWhileWritesPass) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"reply"});
    // The counter is shared with the response lambda, so the test can read it after the runs.
    auto runs = std::make_shared<int>(0);
    auto ec = NewEarlyConn(src, [runs]() -> netio::Task<Result<void>> {
      ++*runs;
      // The pause keeps the response in its running phase long enough for the second reader to
      // arrive and wait, instead of finding a finished result.
      co_await Sleep(5ms);
      co_return Fail(Error("bad response"));
    });
    EXPECT_FALSE(ec->Success());
    EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
    CO_ASSERT_TRUE(co_await ec->Write(AsBytes("request+payload")));
    EXPECT_EQ(src->written, "request+payload");  // did not wait for the response
    // Two concurrent readers: the response runs once.
    auto ex = co_await asio::this_coro::executor;
    auto other = std::make_shared<std::string>();
    // The connection and the output string are passed as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda, which is gone before the
    // detached coroutine finishes.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<EarlyConn> c, std::shared_ptr<std::string> out) -> Task<void> {
          *out = co_await ReadAll(*c);
        }(ec, other),
        asio::detached);
    std::array<std::byte, 8> buf{};
    // The first pass waits for the response; the second starts after it is done and must get the
    // same stored error without another run.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await ec->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "bad response");
    }
    auto b = buf::Buffer::New(16);
    auto rb = co_await ec->ReadBuffer(b);
    CO_ASSERT_FALSE(rb);
    // Two concurrent readers, a repeated read and a ReadBuffer together led to a single run.
    EXPECT_EQ(*runs, 1);
    EXPECT_FALSE(ec->Success());
    EXPECT_FALSE(ec->ReaderReplaceable());
    // No read reached the source, so a rejected response leaves the wrapped stream untouched.
    EXPECT_EQ(src->reads, 0);
  });
}

TEST(EarlyConn, AcceptedResponseLetsReadsThrough) {
  testing::RunTask([]() -> Task<void> {
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"HTTP/1.1 101\r\n\r\n", "data"});
    auto raw = src;
    std::shared_ptr<EarlyConn> ec;
    // The lambda reads from the source, not from ec: a read through ec would call Response() again
    // and wait for the very run it is part of.
    ec = NewEarlyConn(src, [raw]() -> netio::Task<Result<void>> {
      // The scripted head is exactly 16 bytes: 12 for the status text and 4 for the two line ends.
      // Reading that many leaves "data" for the caller.
      std::vector<std::byte> head(16);
      co_return co_await netio::ReadFull(*raw, head);
    });
    EXPECT_EQ(co_await ReadAll(*ec), "data");
    EXPECT_TRUE(ec->Success());
    EXPECT_TRUE(ec->ReaderReplaceable());
    EXPECT_FALSE(ec->ReaderPossiblyReplaceable());
    EXPECT_EQ(ec->Upstream(), src);
  });
}

TEST(RefConn, KeepsTheOwnerAliveWhileTheWrapperExists) {
  testing::RunTask([]() -> Task<void> {
    auto owner = std::make_shared<std::string>("transport");
    std::weak_ptr<std::string> weak = owner;
    auto src = std::make_shared<ScriptConn>(std::deque<std::string>{"x"});
    auto rc = NewRefConn(src, owner);
    // From here the wrapper's reference is the only strong one, so the weak pointer shows whether
    // the wrapper really holds the owner.
    owner.reset();
    EXPECT_EQ(co_await ReadAll(*rc), "x");
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(rc->ReaderReplaceable());
    EXPECT_EQ(rc->Upstream(), src);
    // Dropping the wrapper must free the owner even though src still exists, which shows that the
    // wrapped connection holds no reference to it.
    rc.reset();
    EXPECT_TRUE(weak.expired());
  });
}

// A packet connection without a local address.
class AddresslessPacketConn final : public packet::EnhancePacketConn {
 public:
  Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  Task<Result<Datagram>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  Result<void> Close() override { return {}; }
  // A default address is not valid, which is what sends BindPacketConn::LocalAddr to its fallback.
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

TEST(BindPacketConn, LocalAddressDefaultsToTheUnspecifiedUdpAddress) {
  auto bc = NewBindPacketConn(std::make_shared<AddresslessPacketConn>(), {});
  EXPECT_EQ(bc->LocalAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(bc->LocalAddr().network, "udp");
}

TEST(BindPacketConn, ReadsAndWritesDatagramsOfTheBoundPeer) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lo = asio::ip::make_address("127.0.0.1");
    // Port 0 lets the system pick a free port for each socket, so the test takes the real
    // addresses from LocalAddr().
    auto a = packet::NewEnhancePacketConn(netio::NewUdpConn(asio::ip::udp::socket(ex, {lo, 0})));
    auto b = packet::NewEnhancePacketConn(netio::NewUdpConn(asio::ip::udp::socket(ex, {lo, 0})));
    auto bound = NewBindPacketConn(a, b->LocalAddr());
    EXPECT_EQ(bound->RemoteAddr(), b->LocalAddr());
    EXPECT_EQ(bound->LocalAddr(), a->LocalAddr());
    CO_ASSERT_TRUE(co_await bound->Write(AsBytes("query")));
    auto got = co_await b->WaitReadFrom();
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(AsString(got->data.Bytes()), "query");
    auto to = a->LocalAddr();
    CO_ASSERT_TRUE(co_await b->WriteTo(AsBytes("answer!"), to));
    CO_ASSERT_TRUE(co_await b->WriteTo(AsBytes("second"), to));
    // Three bytes for the seven of "answer!": the read returns "ans" and the other four are lost
    // with the datagram.
    std::array<std::byte, 3> small{};
    auto n = co_await bound->Read(small);  // one datagram per read, cut to the buffer
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(AsString(std::span(small).first(*n)), "ans");
    // The next read starts at the next datagram, so it yields "second" and not the tail "wer!".
    auto whole = co_await bound->WaitRead();
    CO_ASSERT_TRUE(whole);
    EXPECT_EQ(AsString(whole->Bytes()), "second");
  });
}

// The printed text need not look like an address; the real one stays available unchanged through
// RawAddr().
TEST(CustomAddr, PrintsAsGivenAndKeepsTheRealAddress) {
  auto raw = netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), 5353);
  auto a = NewCustomAddr("tuic", "tuic-42", raw);
  EXPECT_EQ(a.Network(), "tuic");
  EXPECT_EQ(a.String(), "tuic-42");
  EXPECT_EQ(a.RawAddr(), raw);
}

// A TLS-style server connection that knows which user authenticated.
class FakeTlsServerConn final : public ScriptConn {
 public:
  explicit FakeTlsServerConn(std::string user) : user(std::move(user)) {}
  std::string user;
};

// A layer that exposes what it runs over only through NetConn().
class ExposingConn final : public ScriptConn, public NetConnExposer {
 public:
  // The layer below is handed over through NetConn() alone, so the search has to follow that
  // interface as well as Upstream() to get past this layer.
  explicit ExposingConn(netio::ConnPtr under) : under_(std::move(under)) {}
  netio::ConnPtr NetConn() const override { return under_; }

 private:
  netio::ConnPtr under_;
};

TEST(FindUpstream, FindsTheKindThroughWrappersAndHonoursTheFilter) {
  auto tls = std::make_shared<FakeTlsServerConn>("alice");
  netio::ConnPtr chain = NewBufferedConn(NewCachedConn(std::make_shared<ExposingConn>(tls), {}));
  auto found = FindUpstream<FakeTlsServerConn>(chain);
  EXPECT_EQ(found, tls);
  auto alice = FindUpstream<FakeTlsServerConn>(chain, [](const FakeTlsServerConn& c) { return c.user == "alice"; });
  EXPECT_EQ(alice, tls);
  // A connection of the right type that the filter refuses must give null, not the nearest match.
  auto bob = FindUpstream<FakeTlsServerConn>(chain, [](const FakeTlsServerConn& c) { return c.user == "bob"; });
  EXPECT_EQ(bob, nullptr);
  EXPECT_EQ(FindUpstream<FakeTlsServerConn>(nullptr), nullptr);
  // The search begins with the connection it is given, so the outermost layer can itself be the
  // result.
  EXPECT_EQ(FindUpstream<BufferedConn>(chain).get(), chain.get());
}

}  // namespace
}  // namespace zelk::net
