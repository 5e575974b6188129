// Against kcptun's own programs: our client through kcptun-server to an echo server, and
// kcptun-client through our server, for the ciphers, compression on and off, error
// correction on and off and both smux versions.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/kcptun/server.h"
#include "kernel/transport/kcptun/test_support.h"

namespace zelk::kcptun {
namespace {

using namespace testing;  // NOLINT: test helpers

// One combination of settings, run in both directions by the two suites below.
struct Variant {
  const char* name;
  const char* crypt;
  bool nocomp;
  int shards;  // data shards; parity 3, or no error correction when negative
  int smuxver;
};

// Both ends are set up from this one record, so key, cipher, compression, shards and version
// agree. Mode is left empty and becomes "fast".
Config ConfigOf(const Variant& v) {
  Config c;
  c.Key = "test key";
  c.Crypt = v.crypt;
  c.NoComp = v.nocomp;
  c.DataShard = v.shards;
  // Both shard counts must be negative to turn error correction off: a zero would be replaced by
  // the defaults 10 and 3.
  c.ParityShard = v.shards < 0 ? -1 : 3;
  c.SmuxVer = v.smuxver;
  c.FillDefaults();
  return c;
}

// The first four entries mix compression, error correction and smux version; the others mainly go
// through the ciphers. "none_comp_fec" uses groups of 4 data shards instead of 10.
const auto kVariants =
    ::testing::Values(Variant{"aes_comp_fec", "aes", false, 10, 1}, Variant{"aes_nocomp_fec", "aes", true, 10, 2},
                      Variant{"none_nocomp_plain", "none", true, -1, 1}, Variant{"none_comp_fec", "none", false, 4, 2},
                      Variant{"aes128", "aes-128", true, 10, 1}, Variant{"aes192", "aes-192", false, -1, 1},
                      Variant{"salsa20", "salsa20", true, 10, 1}, Variant{"blowfish", "blowfish", true, -1, 1},
                      Variant{"twofish", "twofish", true, -1, 1}, Variant{"cast5", "cast5", true, -1, 1},
                      Variant{"des3", "3des", true, -1, 1}, Variant{"tea", "tea", true, -1, 1},
                      Variant{"xtea", "xtea", true, -1, 1}, Variant{"xor", "xor", true, -1, 1});

// GoogleTest allows only letters, digits and underscores in these names, and no duplicates, so the
// variant has a name of its own: "aes128" for the cipher "aes-128".
auto VariantName = [](const auto& info) { return std::string(info.param.name); };

// Adds nothing to its base; a class per direction lets the same variants be instantiated twice
// under different suite names.
class ClientToKcptunServer : public ::testing::TestWithParam<Variant> {};

// Data goes from our client over UDP to the kcptun-server process, from there over TCP to the echo
// server in this test, and back the same way.
TEST_P(ClientToKcptunServer, StreamsEcho) {
  if (!zelk::testing::HaveProgram(kKcptunServer)) GTEST_SKIP() << "kcptun is not installed";
  auto config = ConfigOf(GetParam());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free one; the peer process is then told the address through
    // LocalAddr.
    auto echo = netio::ListenTCP(ex, Loopback("tcp", 0));
    CO_ASSERT_TRUE(echo.has_value());
    asio::co_spawn(ex, EchoServer(*echo), asio::detached);
    // Stopped before the task ends, which closes its connections to the echo server.
    std::optional<zelk::testing::PeerProcess> server;
    int port = co_await StartServerPeer(server, config, (*echo)->LocalAddr());
    CO_ASSERT_TRUE(port != 0);

    auto client = NewClient(config);
    auto dial = DialUdp(port);
    std::vector<netio::ConnPtr> streams;
    // Both streams are open before either carries data, so the second has to stay usable while
    // 300,000 bytes pass through the first.
    for (int i = 0; i < 2; ++i) {
      auto s = co_await client->OpenStream(Context::Background(), dial);
      CO_ASSERT_TRUE(s.has_value());
      streams.push_back(std::move(*s));
    }
    // Far more than one multiplexer frame, whose size defaults to 8,192 bytes; the 1,000 bytes on
    // the other stream fit into one.
    EXPECT_TRUE(co_await RoundTrip(*streams[0], 300000));
    EXPECT_TRUE(co_await RoundTrip(*streams[1], 1000));
    for (auto& s : streams) (void)s->Close();
    (void)client->Close();
    server.reset();
    (void)(*echo)->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Variants, ClientToKcptunServer, kVariants, VariantName);

class KcptunClientToServer : public ::testing::TestWithParam<Variant> {};

// The opposite direction: a TCP connection to the kcptun-client process becomes a stream to our
// server, whose handler echoes it.
TEST_P(KcptunClientToServer, StreamsReachHandler) {
  if (!zelk::testing::HaveProgram(kKcptunClient)) GTEST_SKIP() << "kcptun is not installed";
  auto config = ConfigOf(GetParam());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = netio::NewUdpConn(asio::ip::udp::socket(ex, {asio::ip::make_address("127.0.0.1"), 0}));
    Server server(config);
    int handled = 0;
    // Serve runs beside the test body and uses its local variables by reference, so they have to
    // outlive it.
    asio::co_spawn(
        ex,
        [&]() -> netio::Task<void> {
          // Each echo gets its own coroutine, so the handler returns at once and one stream does
          // not hold up the next.
          auto r = co_await server.Serve(socket, [&, ex](netio::ConnPtr c) {
            ++handled;
            asio::co_spawn(ex, zelk::testing::Echo(std::move(c)), asio::detached);
          });
          // Serve is expected to end with an error, as it does not finish by itself while the
          // socket is open.
          EXPECT_FALSE(r.has_value());
        },
        asio::detached);
    // Chosen here and not by the process, because the test must know which port to dial.
    int local = zelk::testing::FreeLoopbackPort();
    std::vector<std::string> argv = {
        kKcptunClient, "-l", "127.0.0.1:" + std::to_string(local), "-r", socket->LocalAddr().String(), "--conn", "1"};
    for (auto& a : PeerArgs(config)) argv.push_back(a);
    std::optional<zelk::testing::PeerProcess> client(std::in_place, argv);
    CO_ASSERT_TRUE(client->Started());
    // The process needs time to open its port; dialling before that would be refused.
    CO_ASSERT_TRUE(zelk::testing::WaitTcpListening(local));
    std::vector<netio::ConnPtr> conns;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await netio::DialTCP(Loopback("tcp", local));
      CO_ASSERT_TRUE(c.has_value());
      conns.push_back(std::move(*c));
    }
    EXPECT_TRUE(co_await RoundTrip(*conns[0], 200000));
    EXPECT_TRUE(co_await RoundTrip(*conns[1], 5000));
    // The readiness probe's connection became a stream too.
    EXPECT_GE(handled, 2);
    for (auto& c : conns) (void)c->Close();
    // The process is stopped while our socket is still open; closing the socket comes last.
    client.reset();
    (void)socket->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Variants, KcptunClientToServer, kVariants, VariantName);

}  // namespace
}  // namespace zelk::kcptun
