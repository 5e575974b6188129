// Each way a server can fail one connection: the dial or the handshake fails with its text,
// or the first read fails; nothing else is affected.
#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/adapter/outbound/test_support.h"
#include "kernel/common/testing/loopback_port.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

// What the fake server does with its one connection. kCloseAtOnce still waits for the client's
// first bytes, kGarbage answers once and then stays open, and kSilent reads without ever
// answering.
enum class FakeServer { kCloseAtOnce, kGarbage, kSilent };

// Runs detached, so it takes the connection and the mode by value and owns its buffer.
netio::Task<void> MisbehaveOn(netio::ConnPtr conn, FakeServer how) {
  std::vector<std::byte> buf(4096);
  // Reads once before closing. A TCP close with unread data can reach the client as a reset, and
  // the cases expect a plain end of stream.
  if (how == FakeServer::kCloseAtOnce) {
    (void)co_await conn->Read(buf);
    (void)conn->Close();
    co_return;
  }
  if (how == FakeServer::kGarbage) {
    (void)co_await conn->Read(buf);
    // Wrong for both kinds of client: a websocket handshake needs status 101, not 200, and the
    // plain cipher cannot authenticate it. With aes-128-gcm the first check covers a 16-byte salt
    // and an 18-byte sealed length, 34 bytes in all, which already lie within these 38.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    auto junk = RandomPayload(300);
    reply.append(reinterpret_cast<const char*>(junk.data()), junk.size());
    (void)co_await conn->Write(std::as_bytes(std::span(reply)));
  }
  // Holds the connection until the client goes.
  while (co_await conn->Read(buf)) {
  }
  (void)conn->Close();
}

// Accepts one connection and misbehaves on it.
netio::Task<void> Misbehave(std::shared_ptr<netio::TcpListener> ln, FakeServer how) {
  auto a = co_await ln->Accept();
  if (!a) co_return;
  // Served on the executor that came with the accepted connection, so this coroutine can end at
  // once.
  boost::asio::co_spawn(a->executor, MisbehaveOn(a->conn, how), boost::asio::detached);
}

// One misbehaviour and where it must show: in the dial or in the first read.
struct FailureCase {
  const char* name;
  std::string extra;
  FakeServer how;
  // The dial's error with "ADDR" for the server address; empty: the dial succeeds and the
  // first read fails with readError.
  std::string dialError;
  // The full text of the read error; not looked at when dialError is set.
  std::string readError;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

// Starts a fake server, dials through it, and then follows one of two paths: the dial has to fail
// with its text, or it has to succeed and the first read has to fail.
TEST_P(Failures, FailTheOneConnection) {
  const auto& c = GetParam();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which the adapter then gets from LocalAddr.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    boost::asio::co_spawn(ex, Misbehave(*ln, c.how), boost::asio::detached);
    auto ss = Adapter((*ln)->LocalAddr().port, "aes-128-gcm", c.extra);
    CO_ASSERT_TRUE(ss);
    // Bounds the dial. The silent server cases end only through this limit, so they take the whole
    // 500 ms.
    auto ctx = WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    // The destination is only a name in the request; the fake server never connects to it.
    auto conn = co_await ss->DialContext(ctx.first, TcpTo(*netio::ParseAddrPort("tcp", "127.0.0.1:80")));
    std::string addr = ss->Addr();
    if (!c.dialError.empty()) {
      CO_ASSERT_FALSE(conn);
      std::string want = c.dialError;
      // The port is known only at run time, hence the placeholder. Each dialError must contain
      // "ADDR": without it find returns npos and replace throws.
      want.replace(want.find("ADDR"), 4, addr);
      // Compares only the beginning, so a row may stop after "connect error: " and leave the cause
      // open.
      EXPECT_EQ(conn.error().Message().substr(0, want.size()), want) << conn.error().Message();
    } else {
      if (!conn) {
        ADD_FAILURE() << conn.error().Message();
        co_return;
      }
      // The 18 is the length of the text without its closing zero byte: 14 characters and two line
      // ends.
      CO_ASSERT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span("GET / HTTP/1.0\r\n\r\n", 18))));
      (void)(*conn)->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
      std::vector<std::byte> buf(1024);
      // The deadline of 3 seconds keeps a server that stays quiet from hanging the test; it would
      // show as a wrong error text.
      auto r = co_await (*conn)->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.readError);
      (void)(*conn)->Close();
    }
    (void)(*ln)->Close();
  });
}

// The outcome depends on whether the dial waits for a reply. Plain Shadowsocks and obfs http do
// not, so a close or garbage shows only at the first read, as EOF or a failed authentication. The
// websocket plugins and Restls finish a handshake inside the dial, so there the dial itself fails,
// and Restls adds its name to the text.
const FailureCase kFailureCases[] = {
    {"ServerClosesPlain", "", FakeServer::kCloseAtOnce, "", "EOF"},
    {"GarbageReplyPlain", "", FakeServer::kGarbage, "", "cipher: message authentication failed"},
    {"ServerClosesMidWebsocketHandshake", R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","mux":false})",
     FakeServer::kCloseAtOnce, "ADDR connect error: ", ""},
    {"GarbageWebsocketReply", R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket"})", FakeServer::kGarbage,
     "ADDR connect error: ", ""},
    {"SilentServerEndsWithTheContext", R"(,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket"})",
     FakeServer::kSilent, "ADDR connect error: context deadline exceeded", ""},
    {"ServerClosesObfsHttp", R"(,"plugin":"obfs","plugin-opts":{"mode":"http"})", FakeServer::kCloseAtOnce, "", "EOF"},
    {"Restls", R"(,"plugin":"restls","plugin-opts":{"host":"r.test","password":"p","version-hint":"tls13"})",
     FakeServer::kSilent, "ADDR (restls) connect error: context deadline exceeded", ""},
    {"GarbageGostReply", R"(,"plugin":"gost-plugin","plugin-opts":{"mode":"websocket"})", FakeServer::kGarbage,
     "ADDR connect error: ", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, Failures, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on the port, so the connect itself fails. The system's wording after the prefix
// can vary and is not compared.
TEST(ShadowsocksFailure, DeadServer) {
  auto ss = Adapter(zelk::testing::FreeLoopbackPort(), "aes-128-gcm");
  ASSERT_TRUE(ss);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto c = co_await ss->DialContext(Context::Background(), TcpTo(*netio::ParseAddrPort("tcp", "127.0.0.1:80")));
    CO_ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message().rfind(ss->Addr() + " connect error: ", 0), 0u) << c.error().Message();
  });
}

// ss-server stalls a client whose first chunk does not open with its key (no reply, so a
// probe learns nothing): the connection's read runs into its deadline.
TEST(ShadowsocksFailure, WrongPasswordAgainstSsServer) {
  if (!zelk::testing::HaveProgram(kSsServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  auto server = StartSsServer("aes-128-gcm");
  ASSERT_TRUE(server->Ready());
  // The method matches the server's; only the password differs.
  auto ss = Adapter(server->Port(), "aes-128-gcm", "", "not-the-password");
  ASSERT_TRUE(ss);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    // A working destination, so with the right password "hello" would come back. The silence can
    // then be put down to the key.
    boost::asio::co_spawn(ex, EchoServer(*ln), boost::asio::detached);
    // The dial has to succeed: the client learns nothing about the password until it waits for a
    // reply.
    auto c = co_await ss->DialContext(Context::Background(), TcpTo((*ln)->LocalAddr()));
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      co_return;
    }
    CO_ASSERT_TRUE(co_await (*c)->Write(std::as_bytes(std::span("hello", 5))));
    (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(500));
    std::vector<std::byte> buf(64);
    auto r = co_await (*c)->Read(buf);
    (void)(*c)->Close();
    (void)(*ln)->Close();
    // Checked only after both closes, because a failed assertion leaves the coroutine and would
    // skip them.
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "i/o timeout");
  });
}

TEST(ShadowsocksFailure, UdpHostThatDoesNotResolve) {
  // The resolver gets an empty address list, so the lookup finds nothing. The slots object stays
  // in scope until the test ends, so it covers the lookup below.
  outbound::testing::ResolverSlots slots(
      std::make_shared<outbound::testing::CountingResolver>(std::vector<netio::IPAddr>{}), nullptr);
  auto ss = Adapter(zelk::testing::FreeLoopbackPort(), "aes-128-gcm");
  ASSERT_TRUE(ss);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // Carries a host name and no address, which makes the lookup necessary.
    auto m = std::make_shared<api::Metadata>();
    m->NetWork = api::NetWork::UDP;
    m->Host = "nowhere.test";
    m->DstPort = 53;
    // No server is needed: the failure has to come from the lookup, before any datagram is sent.
    auto pc = co_await ss->ListenPacketContext(Context::Background(), m);
    CO_ASSERT_FALSE(pc);
    EXPECT_EQ(pc.error().Message(), "can't resolve ip: no such host");
  });
}

}  // namespace
}  // namespace zelk::outbound::shadowsocks
