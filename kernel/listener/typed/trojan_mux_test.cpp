// The typed Trojan inbound's multiplexer: a client that sends command 127 speaks smux (version
// 1) on the connection, and each stream's command and target reach the tunnel with the
// connection's user; a stream asking for another multiplexer, and a session of a wrong password, get
// nothing through.
#include "kernel/common/netio/tcp.h"
#include "kernel/listener/typed/outbound_fetch.h"
#include "kernel/transport/mux/session.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::listener::typed {
namespace {

// One smux session to the inbound; each DialContext opens a stream with its command.
struct TrojanMuxClient {
  mux::SessionPtr session;
  uint8_t command = zelk::trojan::CommandTCP;

  netio::Task<Result<netio::ConnPtr>> DialContext(Context, api::MetadataPtr m) {
    auto stream = session->Open();
    if (!stream) co_return Fail(stream.error());
    auto target = socks5::ParseAddrToSocksAddr(netio::Addr::FromIP("tcp", *m->DstIP, m->DstPort));
    std::vector<std::byte> head{std::byte{command}};
    head.insert(head.end(), target->begin(), target->end());
    if (auto w = co_await (*stream)->Write(head); !w) co_return Fail(w.error());
    co_return *stream;
  }
};

mux::SmuxSettings Version1() {
  mux::SmuxSettings s;
  s.version = 1;
  return s;
}

// A session of the multiplex request with the password's key; null when it did not open.
netio::Task<std::shared_ptr<TrojanMuxClient>> Connect(int port, std::string password) {
  auto c = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", fmt::format("127.0.0.1:{}", port)));
  if (!c) co_return nullptr;
  // The multiplex request's target is ignored.
  auto ignored = socks5::ParseAddr("0.0.0.0:0");
  if (!co_await zelk::trojan::WriteHeader(**c, zelk::trojan::NewKey(password), zelk::trojan::CommandMux, *ignored)) {
    co_return nullptr;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  co_return std::make_shared<TrojanMuxClient>(
      TrojanMuxClient{mux::StartSmuxSession(*c, mux::Role::kClient, executor, Version1())});
}

// The answers to `paths`, fetched on streams of one session in turn, and what a stream with
// `lastCommand` gets.
netio::Task<std::vector<std::string>> FetchMuxed(int port, std::string password, int originPort,
                                                 std::vector<std::string> paths, uint8_t lastCommand) {
  auto client = co_await Connect(port, std::move(password));
  if (!client) co_return std::vector<std::string>{"no session"};
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(co_await FetchThrough(client, originPort, p));
  client->command = lastCommand;
  out.push_back(co_await FetchThrough(client, originPort, "/last"));
  client->session->Close();
  co_return out;
}

TEST_F(TypedInboundTest, TrojanMultiplexedStreams) {
  const int port = zelk::testing::FreeLoopbackPort();
  Apply(fmt::format(
      "listeners: [{{name: tm, type: trojan, listen: 127.0.0.1, port: {}, users: [{{username: mu, password: "
      "tro-pass}}], allow-insecure: true}}]",
      port));
  ASSERT_FALSE(AddressOf("tm").empty());
  const auto good = RunOn(rig_, FetchMuxed(port, "tro-pass", origin_.Port(), {"/a", "/b"}, zelk::trojan::CommandTCP));
  EXPECT_EQ(good, (std::vector<std::string>{"origin:/a", "origin:/b", "origin:/last"}));
  const auto nested = RunOn(rig_, FetchMuxed(port, "tro-pass", origin_.Port(), {"/c"}, zelk::trojan::CommandMux));
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0], "origin:/c");
  EXPECT_NE(nested[1], "origin:/last");
  // Each stream carries the connection's user.
  auto client = RunOn(rig_, Connect(port, "tro-pass"));
  ASSERT_NE(client, nullptr);
  Origin held(rig_.Executor());
  EXPECT_EQ(InUserThrough(rig_, client, held.Port()), "mu");
  RunOn(rig_, [](mux::SessionPtr s) -> netio::Task<void> {
    s->Close();
    co_return;
  }(client->session));
  const auto wrong = RunOn(rig_, FetchMuxed(port, "other", origin_.Port(), {"/d"}, zelk::trojan::CommandTCP));
  ASSERT_FALSE(wrong.empty());
  EXPECT_NE(wrong[0], "origin:/d");
}

}  // namespace
}  // namespace zelk::listener::typed
