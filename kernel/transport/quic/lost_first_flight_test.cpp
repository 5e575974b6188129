// A server's first flight lost whole after its ACK of the client's Initial got through: the
// client has nothing in flight, and the server may send no more until the client does (three
// times what it received, RFC 9000 section 8.1). Only the client's probe timer, kept with
// nothing in flight (RFC 9002 section 6.2.2.1), gets the handshake going again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

namespace asio = boost::asio;

// A client socket that loses every datagram of 1000 bytes or more from the server (the
// flight: CRYPTO data, padded) until the client writes again after the server's ACK of its
// Initial reached it. Smaller ones (an ACK alone) come through, but not before the flight's
// first datagram was lost: a client that heard of the ACK first could probe, its probe timer
// a few loopback round trips, before a loaded server sent its flight, which would then come
// through whole.
class FirstFlightLost final : public netio::PacketConn {
 public:
  explicit FirstFlightLost(const asio::any_io_executor& ex)
      : inner_(netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}))) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    for (;;) {
      if (lost > 0 && !held_.empty()) {
        auto [bytes, from] = std::move(held_.front());
        held_.pop_front();
        const size_t n = std::min(bytes.size(), p.size());
        std::memcpy(p.data(), bytes.data(), n);
        ++acks_before_probe;
        co_return ReadResult{n, std::move(from)};
      }
      auto r = co_await inner_->ReadFrom(p);
      if (!r || writes_after_ack > 0) co_return r;
      if (r->n >= 1000) {
        ++lost;
        continue;
      }
      if (lost == 0) {
        held_.emplace_back(std::vector<std::byte>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(r->n)), r->from);
        continue;
      }
      ++acks_before_probe;
      co_return r;
    }
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    ++writes;
    if (acks_before_probe > 0) ++writes_after_ack;
    return inner_->WriteTo(p, to);
  }
  Result<void> Close() override { return inner_->Close(); }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  int writes = 0, writes_after_ack = 0, lost = 0, acks_before_probe = 0;

 private:
  netio::PacketConnPtr inner_;
  std::deque<std::pair<std::vector<std::byte>, netio::Addr>> held_;  // the server's ACKs, until the flight is lost
};

TEST(LostFirstFlight, TheClientProbesWithNothingInFlightAndTheHandshakeCompletes) {
  tls::testing::TestPki pki;
  testing::ServerThread st;
  testing::StartServer(st, testing::ServerTls(pki), [](auto conn) { return testing::EchoStreams(conn, nullptr); });
  const std::string problem = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = std::make_shared<FirstFlightLost>(ex);
    auto tls = pki.Config("example.test");
    tls->NextProtos = {"h3"};
    Config config;
    config.handshake_timeout = std::chrono::seconds(20);  // the server's own probes back off from a second
    auto conn =
        co_await Dial(pc, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), st.port), tls, config);
    // What the path did, so that a failure says whether the case reached the state it tests.
    const std::string seen = " (the server's ACK alone " + std::to_string(pc->acks_before_probe) +
                             " times, its flight's datagrams lost " + std::to_string(pc->lost) +
                             ", the client's datagrams " + std::to_string(pc->writes) + ", after the ACK " +
                             std::to_string(pc->writes_after_ack) + ")";
    if (!conn) co_return "dial: " + conn.error().Message() + seen;
    if (pc->acks_before_probe == 0 || pc->lost == 0) co_return "the path lost nothing it was meant to" + seen;
    const auto payload = testing::TestBytes(5000);
    auto echoed = co_await testing::EchoThrough(**conn, payload);
    (void)(*conn)->CloseWithError(0, "");
    if (!echoed) co_return "echo: " + echoed.error().Message();
    if (*echoed != payload) co_return "the echo differs";
    co_return "";
  });
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace zelk::quic
