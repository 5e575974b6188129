// What a failing server does to one Trojan connection: a dead port, a server that closes or
// answers garbage in the TLS handshake, and a wrong password that trojan-gfw treats as
// foreign traffic. Each fails that connection only, with the address in front of the cause.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound::trojantest {
namespace {

// A TCP server that reads the client's first bytes, then sends `reply` and closes.
netio::Task<std::shared_ptr<netio::TcpListener>> StartBrokenServer(std::string reply) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Port 0 lets the system choose a free port; the caller reads the real one from LocalAddr.
  auto ln = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  // The accept loop runs detached until Accept fails, so the caller ends it by closing the
  // returned listener.
  boost::asio::co_spawn(
      ex,
      [ln, reply]() -> netio::Task<void> {
        for (;;) {
          auto c = co_await ln->Accept();
          if (!c) co_return;
          // Each connection gets its own coroutine, and the captures are copies because c is gone
          // after this round of the loop. co_spawn keeps the lambda, and with it the captures,
          // until the coroutine ends.
          boost::asio::co_spawn(
              c->executor,
              [conn = c->conn, reply]() -> netio::Task<void> {
                // Waiting for the client's first bytes puts the close or the garbage inside the
                // handshake, after the client has begun it.
                std::vector<std::byte> buf(4096);
                (void)co_await conn->Read(buf);
                if (!reply.empty()) (void)co_await conn->Write(std::as_bytes(std::span(reply)));
                (void)conn->Close();
              },
              boost::asio::detached);
        }
      },
      boost::asio::detached);
  co_return ln;
}

// The password goes unquoted into a one-line YAML map, so it must be a plain word: a comma or a
// closing brace would end the value early.
std::string TrojanEntry(int port, const std::string& password) {
  return "{name: t, server: 127.0.0.1, port: " + std::to_string(port) + ", password: " + password +
         ", sni: example.test}";
}

TEST(TrojanOutboundFailure, HandshakeFailuresReadAsConnectErrors) {
  struct Case {
    const char* name;
    // An empty string is not the same as none: it starts a server that reads and then closes
    // without answering.
    std::optional<std::string> reply;  // none: nothing listens
  };
  const Case cases[] = {
      {"dead server", std::nullopt},
      {"closed mid-handshake", std::string()},
      {"garbage reply", std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")},
  };
  for (const auto& c : cases) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      int port = zelk::testing::FreeLoopbackPort();
      std::shared_ptr<netio::TcpListener> ln;
      if (c.reply) {
        ln = co_await StartBrokenServer(*c.reply);
        port = ln->LocalAddr().port;
      }
      auto t = TrojanFromYaml(TrojanEntry(port, kPassword));
      CO_ASSERT_TRUE(t);
      auto target = *netio::ParseAddrPort("tcp", "127.0.0.1:80");
      // The dial itself has to fail, because it includes the TLS handshake; the error does not
      // wait for the first read.
      auto conn = co_await (*t)->DialContext(Context::Background(), MetadataTo(target, api::NetWork::TCP));
      CO_ASSERT_FALSE(conn);
      const std::string prefix = "127.0.0.1:" + std::to_string(port) + " connect error: ";
      EXPECT_EQ(conn.error().Message().substr(0, prefix.size()), prefix) << c.name << ": " << conn.error().Message();
      EXPECT_GT(conn.error().Message().size(), prefix.size()) << c.name;
      CO_ASSERT_TRUE(conn.error().Cause() != nullptr);  // the cause stays attached
      EXPECT_EQ(conn.error().Message(), prefix + conn.error().Cause()->Message()) << c.name;
      // The dead server case has no listener, so ln is null there.
      if (ln) (void)ln->Close();
    });
  }
}

TEST(TrojanOutboundFailure, WrongPasswordEndsOnlyThatConnection) {
  if (!zelk::testing::HaveProgram(kTrojanGfw)) GTEST_SKIP() << "trojan (trojan-gfw) is not installed";
  // trojan-gfw passes a connection with an unknown password on to the fallback address. With
  // nothing listening there, no foreign server can answer in the target's place.
  TrojanGfw server(zelk::testing::FreeLoopbackPort());  // the fallback port is dead
  ASSERT_TRUE(server.Ready());
  auto wrong = TrojanFromYaml(TrojanEntry(server.Port(), "not-the-password"));
  auto right = TrojanFromYaml(TrojanEntry(server.Port(), kPassword));
  ASSERT_TRUE(wrong && right);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto target = co_await StartEchoTarget();
    auto meta = MetadataTo(target->LocalAddr(), api::NetWork::TCP);
    auto bad = co_await (*wrong)->DialContext(Context::Background(), meta);
    auto good = co_await (*right)->DialContext(Context::Background(), meta);
    // Both dials succeed, even with the wrong password: the Trojan protocol has no reply to the
    // request, so the client learns of a refusal only when it reads.
    CO_ASSERT_TRUE(bad && good);
    std::string msg = "ping";
    (void)co_await (*bad)->Write(std::as_bytes(std::span(msg)));
    std::vector<std::byte> buf(16);
    auto n = co_await (*bad)->Read(buf);
    EXPECT_FALSE(n) << "a wrong password must not reach the target";
    // The good connection is used only after the bad one has failed, which shows that the failure
    // left both the server and its other connection working.
    CO_ASSERT_TRUE(co_await (*good)->Write(std::as_bytes(std::span(msg))));
    std::string back(msg.size(), '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**good, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, msg);
    (void)(*bad)->Close();
    (void)(*good)->Close();
    (void)target->Close();
  });
}

}  // namespace
}  // namespace zelk::outbound::trojantest
