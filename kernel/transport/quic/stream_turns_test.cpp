// Streams with data take turns: a bulk stream whose writer keeps its window full must not hold
// back a small stream opened beside it (a request, an authentication, a retransmission of
// either) until the bulk stream runs dry. The client's socket loses a share of the datagrams
// each way, so the congestion window, not the writer, sets the pace, and some of the small
// stream's packets are sent again.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

namespace asio = boost::asio;

// Drops `percent` of the datagrams each way, drawn from a fixed seed.
class LossyPacketConn final : public netio::PacketConn {
 public:
  LossyPacketConn(const asio::any_io_executor& ex, int percent)
      : inner_(netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}))),
        percent_(percent) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      auto r = co_await inner_->ReadFrom(p);
      if (r && Drop()) continue;
      co_return r;
    }
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    if (Drop()) co_return p.size();
    co_return co_await inner_->WriteTo(p, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  uint64_t dropped = 0;

 private:
  bool Drop() {
    if (static_cast<int>(rng_() % 100) >= percent_) return false;
    ++dropped;
    return true;
  }
  netio::PacketConnPtr inner_;
  const int percent_;
  std::mt19937 rng_{68};
};

// The server reads every stream to its end, counting the bytes of all of them as they come,
// and answers each with its length in decimal.
netio::Task<void> CountStreams(std::shared_ptr<Connection> conn, std::atomic<uint64_t>* received) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->AcceptStream(true);
    if (!s) co_return;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Stream> s, std::atomic<uint64_t>* received) -> netio::Task<void> {
          std::vector<std::byte> buf(64 * 1024);
          uint64_t n = 0;
          for (;;) {
            auto r = co_await s->Read(buf);
            if (!r) break;
            n += *r;
            *received += *r;
          }
          const std::string answer = std::to_string(n);
          (void)co_await s->Write(std::as_bytes(std::span(answer)));
          (void)s->CloseWrite();
        }(std::move(*s), received),
        asio::detached);
  }
}

TEST(StreamTurns, ASmallStreamBesideABulkOneFinishesWhileTheBulkOneStillSends) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  std::atomic<uint64_t> received{0};
  testing::StartServer(st, testing::ServerTls(pki), [&received](auto conn) { return CountStreams(conn, &received); });
  constexpr uint64_t kBulkLimit = 16u << 20;  // the bulk writer's end, if nothing stops it first
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = std::make_shared<LossyPacketConn>(ex, 5);
    auto tls = pki.Config("example.test");
    tls->NextProtos = {"h3"};
    auto conn = co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port), tls, {});
    if (!conn) ADD_FAILURE() << "dial: " << conn.error().Message();
    CO_ASSERT_TRUE(conn.has_value());
    auto bulk = co_await (*conn)->OpenStream(true);
    CO_ASSERT_TRUE(bulk.has_value());
    // The bulk writer writes until told to stop or until its limit.
    auto stop = std::make_shared<bool>(false);
    auto bulk_written = std::make_shared<uint64_t>(0);
    auto bulk_ended = std::make_shared<bool>(false);
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Stream> s, std::shared_ptr<bool> stop, std::shared_ptr<uint64_t> written,
           std::shared_ptr<bool> ended) -> netio::Task<void> {
          const auto chunk = testing::TestBytes(64 * 1024);
          while (!*stop && *written < kBulkLimit) {
            if (!co_await s->Write(std::as_bytes(std::span(chunk)))) break;
            *written += chunk.size();
          }
          (void)s->CloseWrite();
          *ended = true;
        }(*bulk, stop, bulk_written, bulk_ended),
        asio::detached);
    // The small stream opens once the bulk one is well under way: the server has a stream
    // window.
    CO_ASSERT_TRUE(co_await testing::WaitUntil([&] { return received >= (1u << 20); }, std::chrono::seconds(60)));
    const std::string request(300, 'q');
    auto small = co_await (*conn)->OpenStream(true);
    CO_ASSERT_TRUE(small.has_value());
    CO_ASSERT_TRUE((co_await (*small)->Write(std::as_bytes(std::span(request)))).has_value());
    CO_ASSERT_TRUE((*small)->CloseWrite().has_value());
    auto answer = co_await testing::ReadAll(**small);
    const bool bulk_ended_first = *bulk_ended;
    const uint64_t written_meanwhile = *bulk_written;
    *stop = true;
    if (!answer) ADD_FAILURE() << "small stream: " << answer.error().Message();
    CO_ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "300");
    EXPECT_FALSE(bulk_ended_first) << "the small stream was answered only after the bulk writer wrote all of its "
                                   << written_meanwhile << " bytes";
    // The bulk stream still ends whole.
    auto bulk_answer = co_await testing::ReadAll(**bulk);
    CO_ASSERT_TRUE(bulk_answer.has_value());
    EXPECT_EQ(std::string(bulk_answer->begin(), bulk_answer->end()), std::to_string(*bulk_written));
    EXPECT_GT(pc->dropped, 0u);
    (void)(*conn)->CloseWithError(0, "");
  });
}

}  // namespace
}  // namespace zelk::quic
