// Our client against a second independent implementation: an echo server on the Go QUIC
// library from Debian (packages golang-go and golang-github-lucas-clemente-quic-go-dev, built
// offline here from testdata/quic_go_peer.go): streams and RFC 9221 datagrams echoed, and a
// session resumed with its 0-RTT data taken.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tree_paths.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::quic {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;

// Builds and starts a fresh Go peer for each test. The program, its key files and its logs live in
// the directory of pki_, which is declared first and so destroyed last, after peer_.
class QuicGoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveQuicGo()) {
      // GTEST_SKIP returns from SetUp, and the test body is then not run; a failed ASSERT below
      // has the same effect.
      GTEST_SKIP()
          << "the Go QUIC library is not installed (packages golang-go, golang-github-lucas-clemente-quic-go-dev)";
    }
    const auto binary = pki_.Dir() / "quic_go_peer";
    const auto build =
        testing::BuildGoProgram(::zelk::testing::SourcePath("kernel/transport/quic/testdata/quic_go_peer.go"), binary,
                                (pki_.Dir() / "build.log").string());
    ASSERT_TRUE(build.exited_ok) << build.log;
    const auto leaf = pki_.Files(pki_.Leaf("P-256"), "server");
    log_ = (pki_.Dir() / "peer.log").string();
    peer_ = std::make_unique<testing::PeerProgram>(std::vector<std::string>{binary.string(), leaf.first, leaf.second},
                                                   log_);
    ASSERT_TRUE(peer_->Started());
    // The peer announces its port in its log, so it has to be running with that log before this
    // call; 0 stands for no announcement.
    port_ = testing::AnnouncedPort(log_, "port");
    ASSERT_NE(port_, 0) << "the Go peer did not start";
  }

  // Reads the log afresh on each call, so a failure message shows what the peer had written up to
  // that moment.
  std::string PeerLog() {
    const auto out = testing::ReadFileBytes(log_);
    return std::string(out.begin(), out.end());
  }

  tls::testing::TestPki pki_;
  std::string log_;
  std::unique_ptr<testing::PeerProgram> peer_;
  uint16_t port_ = 0;
};

TEST_F(QuicGoPeerTest, StreamsAndDatagramsComeBack) {
  RunTask([&]() -> netio::Task<void> {
    Config config;
    // Leaves room for the largest datagram sent below, 100 + 50 * 19 = 1050 bytes.
    config.max_datagram_frame_size = 1400;
    auto conn = co_await testing::DialLocal(pki_, port_, config);
    if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << PeerLog();
    // ASSERT_TRUE leaves by a plain return, which a coroutine may not contain, hence the CO_ form.
    // The error is reported separately above, while conn is known to hold one.
    CO_ASSERT_TRUE(conn.has_value());
    const auto payload = testing::TestBytes(1 << 20);
    auto echoed = co_await testing::EchoThrough(**conn, payload);
    if (!echoed) ADD_FAILURE() << echoed.error().Message() << "\n" << PeerLog();
    CO_ASSERT_TRUE(echoed.has_value());
    // Comparing digests keeps a failure message short where the payload is 1 MiB.
    EXPECT_EQ(testing::Sha256Hex(*echoed), testing::Sha256Hex(payload));

    // Datagrams may be dropped: the missing ones are sent again until all came back.
    constexpr int kDatagrams = 20;
    auto got = std::make_shared<std::set<std::vector<uint8_t>>>();
    // The reader is detached and may outlive this coroutine's locals, so it shares ownership of
    // the connection and the set. Both are passed as parameters, which are kept in the coroutine
    // frame; captures would die with the temporary lambda while the reader is still suspended.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<Connection> c, std::shared_ptr<std::set<std::vector<uint8_t>>> into) -> netio::Task<void> {
          for (;;) {
            auto d = co_await c->ReceiveDatagram();
            if (!d) co_return;
            // A set absorbs duplicates, which occur when a datagram is sent again while its first
            // echo is still on the way.
            into->insert(std::move(*d));
          }
        }(*conn, got),
        asio::detached);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < kDatagrams; ++i) {
      auto d = testing::TestBytes(100 + 50 * static_cast<size_t>(i));
      // The index in the first byte, like the differing lengths, keeps the datagrams distinct, so
      // the size of the set can be compared with the number sent.
      d[0] = static_cast<uint8_t>(i);
      sent.push_back(std::move(d));
    }
    // The default time point makes the first poll send the whole batch at once; later rounds
    // follow more than 300 ms apart and repeat only what is missing.
    auto last = std::chrono::steady_clock::time_point{};
    const bool all = co_await testing::WaitUntil([&] {
      if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(300)) {
        last = std::chrono::steady_clock::now();
        for (const auto& d : sent) {
          if (!got->contains(d)) EXPECT_TRUE((*conn)->SendDatagram(std::as_bytes(std::span(d))));
        }
      }
      return got->size() == sent.size();
    });
    EXPECT_TRUE(all) << got->size() << " of " << kDatagrams << " datagrams came back\n" << PeerLog();
    // The wait compares counts alone; this checks that the contents are the ones sent.
    EXPECT_EQ(*got, std::set<std::vector<uint8_t>>(sent.begin(), sent.end()));
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
}

// Two connections share one session cache: the first fills it, the second resumes from it and
// sends early data.
TEST_F(QuicGoPeerTest, ResumesWithZeroRttTaken) {
  auto cache = std::make_shared<tls::ClientSessionCache>();
  const auto payload = testing::TestBytes(100000);
  RunTask([&]() -> netio::Task<void> {
    Config config;
    config.session_cache = cache;
    auto conn = co_await testing::DialLocal(pki_, port_, config);
    CO_ASSERT_TRUE(conn.has_value());
    auto echoed = co_await testing::EchoThrough(**conn, payload);
    CO_ASSERT_TRUE(echoed.has_value());
    // A session ticket arrives on its own after the handshake, so closing before it is cached
    // would leave the second connection nothing to resume.
    EXPECT_TRUE(co_await testing::WaitUntil([&] { return cache->Size() > 0; })) << "no ticket arrived";
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
  testing::ZeroRttGate gate(port_);
  // Armed before the second dial, which goes to the gate's port instead of the peer's.
  gate.Arm();
  RunTask([&]() -> netio::Task<void> {
    Config config;
    config.session_cache = cache;
    config.early_data = true;
    auto conn = co_await testing::DialLocal(pki_, gate.Port(), config);
    if (!conn) ADD_FAILURE() << conn.error().Message() << "\n" << PeerLog();
    CO_ASSERT_TRUE(conn.has_value());
    // The dial has to return before the handshake is done, or the echo below would not begin as
    // early data.
    EXPECT_FALSE((*conn)->TlsState().handshake_complete);
    auto echoed = co_await testing::EchoThrough(**conn, payload);
    if (!echoed) ADD_FAILURE() << echoed.error().Message() << "\n" << PeerLog();
    CO_ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(testing::Sha256Hex(*echoed), testing::Sha256Hex(payload));
    // Whether the early data was accepted is settled only by the handshake, so the TLS state is
    // read after it completes.
    CO_ASSERT_TRUE((co_await (*conn)->HandshakeComplete()).has_value());
    EXPECT_TRUE((*conn)->TlsState().did_resume);
    EXPECT_TRUE((*conn)->TlsState().early_data_accepted);
    // The echo would succeed without early data as well, so the counters are what shows that 0-RTT
    // packets were sent and none refused.
    EXPECT_GT((*conn)->GetStats().zero_rtt_packets_sent, 0u);
    EXPECT_EQ((*conn)->GetStats().zero_rtt_packets_refused, 0u);
    EXPECT_TRUE((*conn)->CloseWithError(0, ""));
  });
}

}  // namespace
}  // namespace zelk::quic
