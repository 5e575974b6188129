// Reading a connection whose peer writes many small records: one read opens every whole
// record already received, within the caller's buffer.
#include "kernel/component/tls/engine/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::tls {
namespace {

using namespace std::chrono_literals;
using zelk::testing::RunTask;

struct TlsPair {
  std::shared_ptr<Conn> client, server;
};

netio::Task<TlsPair> ConnectTlsPair(testing::TestPki& pki) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto scfg = std::make_shared<ServerConfig>();
  scfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  auto ccfg = pki.Config();
  auto [a, b] = co_await zelk::testing::TcpPair();
  TlsPair out;
  auto serve = [&, b = b]() -> netio::Task<void> {
    if (auto s = co_await Server(b, scfg)) out.server = *s;
  };
  auto shake = [&, a = a]() -> netio::Task<void> {
    if (auto c = co_await Client(a, ccfg, std::move(*StandardClientHello(*ccfg)))) out.client = *c;
  };
  co_await (serve() && shake());
  co_return out;
}

netio::Task<void> LetRecordsArrive() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 50ms);
  co_await t.async_wait(boost::asio::use_awaitable);
}

std::vector<std::byte> RecordBytes(size_t n, size_t seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte((i * 13 + seed) & 0xFF);
  return v;
}

TEST(TlsConnRead, OneReadOpensTheWholeRecordsReceived) {
  testing::TestPki pki;
  RunTask([&]() -> netio::Task<void> {
    auto p = co_await ConnectTlsPair(pki);
    CO_ASSERT_TRUE(p.client && p.server);
    std::vector<std::byte> sent;
    for (size_t i = 0; i < 40; ++i) {
      auto part = RecordBytes(500, i);
      CO_ASSERT_TRUE(co_await p.server->Write(part));  // one record each
      sent.insert(sent.end(), part.begin(), part.end());
      // A key update halfway: the records behind it open under the next keys.
      if (i == 19) CO_ASSERT_TRUE(co_await p.server->UpdateKeys(false));
    }
    co_await LetRecordsArrive();
    std::vector<std::byte> got, buf(64 * 1024);
    int reads = 0;
    while (got.size() < sent.size()) {
      auto n = co_await p.client->Read(buf);
      CO_ASSERT_TRUE(n);
      ++reads;
      got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
    }
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(reads, 1);
  });
}

TEST(TlsConnRead, AnExactReadLeavesTheRecordsBehindItUnopened) {
  testing::TestPki pki;
  RunTask([&]() -> netio::Task<void> {
    auto p = co_await ConnectTlsPair(pki);
    CO_ASSERT_TRUE(p.client && p.server);
    for (size_t i = 0; i < 4; ++i) CO_ASSERT_TRUE(co_await p.server->Write(RecordBytes(300, i)));
    co_await LetRecordsArrive();
    std::vector<std::byte> buf(600);
    CO_ASSERT_TRUE(co_await netio::ReadFull(*p.client, buf));
    EXPECT_EQ(p.client->InputLen(), 0u);
    // Two records of 300 bytes stay as they came, with their headers and tags.
    EXPECT_GT(p.client->RawInputLen(), 600u);
  });
}

TEST(TlsConnRead, TheEndAfterRecordsComesWithTheNextRead) {
  testing::TestPki pki;
  RunTask([&]() -> netio::Task<void> {
    auto p = co_await ConnectTlsPair(pki);
    CO_ASSERT_TRUE(p.client && p.server);
    for (size_t i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await p.server->Write(RecordBytes(100, i)));
    CO_ASSERT_TRUE(co_await p.server->CloseNotify());
    co_await LetRecordsArrive();
    std::vector<std::byte> buf(4096);
    auto n = co_await p.client->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 300u);
    auto end = co_await p.client->Read(buf);
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Kind(), ErrorKind::kEof);
  });
}

// A copy loop waits for bytes before it takes a buffer: records already received answer at
// once, records without data are handled while waiting, and the wait is the transport's,
// under the read deadline.
TEST(TlsConnRead, WaitReadableAnswersFromHeldRecordsElseWaitsOnTheTransport) {
  testing::TestPki pki;
  RunTask([&]() -> netio::Task<void> {
    auto p = co_await ConnectTlsPair(pki);
    CO_ASSERT_TRUE(p.client && p.server);
    CO_ASSERT_TRUE(p.client->SetReadDeadline(Clock::now() + 50ms));
    auto idle = co_await p.client->WaitReadable();
    CO_ASSERT_FALSE(idle);
    EXPECT_TRUE(idle.error().IsTimeout());
    // A record without data (a key update) is handled by the wait, which goes on waiting.
    CO_ASSERT_TRUE(co_await p.server->UpdateKeys(false));
    CO_ASSERT_TRUE(p.client->SetReadDeadline(Clock::now() + 100ms));
    auto start = Clock::now();
    auto updated = co_await p.client->WaitReadable();
    CO_ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().IsTimeout());
    EXPECT_GE(Clock::now() - start, 90ms);
    CO_ASSERT_TRUE(p.client->SetReadDeadline(netio::kNoDeadline));
    for (size_t i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await p.server->Write(RecordBytes(500, i)));
    CO_ASSERT_TRUE(co_await p.client->WaitReadable());
    co_await LetRecordsArrive();
    std::vector<std::byte> small(10);
    CO_ASSERT_TRUE(co_await p.client->Read(small));
    // With the deadline passed, what is held still reads, and the wait says so.
    CO_ASSERT_TRUE(p.client->SetReadDeadline(Clock::now()));
    size_t got = small.size();
    std::vector<std::byte> buf(4096);
    while (got < 1500) {
      CO_ASSERT_TRUE(co_await p.client->WaitReadable());
      auto n = co_await p.client->Read(buf);
      CO_ASSERT_TRUE(n);
      got += *n;
    }
    EXPECT_EQ(got, 1500u);
    auto drained = co_await p.client->WaitReadable();
    CO_ASSERT_FALSE(drained);
    EXPECT_TRUE(drained.error().IsTimeout());
  });
}

// The records of a bulk reader's whole buffer (the copy loop's 256 KiB) open from one read of
// the transport, also when they cross the end of the default read buffer; behind them, a
// tampered record fails with its alert's error, and a record cut by the end of the transport
// is an unexpected end.
TEST(TlsConnRead, ABulkBufferTakesItsRecordsFromOneReadOfTheTransport) {
  testing::TestPki pki;
  RunTask([&]() -> netio::Task<void> {
    for (int ending = 0; ending < 2; ++ending) {
      auto p = co_await ConnectTlsPair(pki);
      CO_ASSERT_TRUE(p.client && p.server);
      // Room for all the records in the client's socket, so that they wait there whole.
      const int room = 4 << 20;
      auto lease = p.client->Upstream()->NativeHandle();
      CO_ASSERT_EQ(::setsockopt(lease.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room), 0);
      auto sent = RecordBytes(20 * kMaxPlaintext + 1000, 7);
      CO_ASSERT_TRUE(co_await p.server->Write(sent));
      if (ending == 0) {
        // A record of application data under a made-up tag.
        std::vector<std::byte> forged(5 + 40, std::byte{0x55});
        forged[0] = std::byte{23}, forged[1] = std::byte{3}, forged[2] = std::byte{3};
        forged[3] = std::byte{0}, forged[4] = std::byte{40};
        CO_ASSERT_TRUE(co_await p.server->Upstream()->Write(forged));
      } else {
        // A header that promises more than comes before the end.
        const std::byte cut[] = {std::byte{23},   std::byte{3}, std::byte{3},
                                 std::byte{0x10}, std::byte{0}, std::byte{1}};
        CO_ASSERT_TRUE(co_await p.server->Upstream()->Write(cut));
        CO_ASSERT_TRUE(p.server->Upstream()->CloseWrite());
      }
      co_await LetRecordsArrive();
      std::vector<std::byte> got, buf(256 * 1024);
      auto first = co_await p.client->Read(buf);
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(*first, buf.size());
      got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*first));
      Result<size_t> n;
      while ((n = co_await p.client->Read(buf))) got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
      EXPECT_TRUE(got == sent) << got.size() << " bytes";
      if (ending == 0) {
        EXPECT_EQ(n.error().Message(), "tls: bad record MAC");
      } else {
        EXPECT_EQ(n.error().Kind(), ErrorKind::kUnexpectedEof) << n.error().Message();
      }
    }
  });
}

}  // namespace
}  // namespace zelk::tls
