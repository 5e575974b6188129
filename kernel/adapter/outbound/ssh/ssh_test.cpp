// The SSH outbound against OpenSSH's sshd started by the test: key and password logins,
// channels to a local echo server, host key pinning, one shared client connection, a new one
// after the old ended, and the failures of a dial.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <regex>

#include "kernel/adapter/outbound/ssh/keys.h"
#include "kernel/adapter/outbound/ssh/ssh.h"
#include "kernel/adapter/outbound/ssh/test_sshd.h"
#include "kernel/api/path.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

using net::testconn::AsBytes;

struct EchoServer {
  std::shared_ptr<netio::TcpListener> ln;
  uint16_t port = 0;
};

netio::Task<EchoServer> StartEcho() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
  boost::asio::co_spawn(
      ex,
      [ln = *ln]() -> netio::Task<void> {
        for (;;) {
          auto a = co_await ln->Accept();
          if (!a) co_return;
          boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
        }
      },
      boost::asio::detached);
  co_return EchoServer{*ln, (*ln)->LocalAddr().port};
}

api::MetadataPtr To(uint16_t port) {
  auto md = std::make_shared<api::Metadata>();
  md->DstIP = boost::asio::ip::make_address("127.0.0.1");
  md->DstPort = port;
  return md;
}

netio::Task<Result<void>> RoundTrip(Ssh& ssh, uint16_t port, size_t size) {
  auto c = co_await ssh.DialContext(Context::Background(), To(port));
  if (!c) co_return Fail(std::move(c.error()));
  std::string msg(size, 'x');
  for (size_t i = 0; i < size; ++i) msg[i] = char('a' + i % 26);
  boost::asio::co_spawn(
      co_await boost::asio::this_coro::executor,
      [c = *c, msg]() -> netio::Task<void> { (void)co_await c->Write(AsBytes(msg)); }, boost::asio::detached);
  std::string back(size, '\0');
  auto r = co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back)));
  (void)(*c)->Close();
  if (!r) co_return Fail(std::move(r.error()));
  if (back != msg) co_return Fail(Error("echo differs"));
  co_return Result<void>{};
}

SshOption OptionFor(const outbound::ssh::sshtest::Sshd& sshd, std::string user = "root") {
  SshOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = sshd.Port();
  o.UserName = std::move(user);
  return o;
}

std::string RunDial(Ssh& ssh, uint16_t port) {
  return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto r = co_await RoundTrip(ssh, port, 1000);
    (void)ssh.Close();
    co_return r ? std::string("ok") : r.error().Message();
  });
}

TEST(SshOutbound, ClientVersionText) {
  std::mt19937_64 rng(7);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) seen.insert(outbound::ssh::DrawClientVersion(rng));
  EXPECT_EQ(seen.size(), 19u);  // 7.0-7.9 and 8.0-8.8
  for (const auto& v : seen)
    EXPECT_TRUE(std::regex_match(v, std::regex("SSH-2\\.0-OpenSSH_(7\\.[0-9]|8\\.[0-8])"))) << v;
  SshOption o;
  o.Name = "s";
  o.Server = "h";
  o.Port = 22;
  auto ssh = NewSsh(o);
  ASSERT_TRUE(ssh);
  EXPECT_EQ((*ssh)->ClientVersion(), (*ssh)->ClientVersion());
  EXPECT_FALSE((*ssh)->SupportUDP());
  EXPECT_EQ((*ssh)->Type(), api::AdapterType::Ssh);
}

TEST(SshOutbound, ConstructionErrors) {
  SshOption o;
  o.Name = "s";
  o.Server = "::1";
  o.Port = 22;
  auto ok = NewSsh(o);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Addr(), "[::1]:22");
  o.DialerProxy = "other";
  EXPECT_EQ((*NewSsh(o))->ProxyInfo().DialerProxy, "other");
  auto badPort = o;
  badPort.Port = 65536 + 22;  // kept as written, so the dial fails rather than reach port 22
  EXPECT_EQ((*NewSsh(badPort))->Addr(), "[::1]:65558");

  auto outside = o;
  outside.PrivateKey = "../../../../../../etc/ssh/none_key";
  auto r = NewSsh(outside);
  ASSERT_FALSE(r);
  if (!api::Path().IsSafePath("/definitely/not/home")) {
    EXPECT_TRUE(r.error().Message().starts_with("path is not subpath of home directory or SAFE_PATHS: "))
        << r.error().Message();
  }
  auto badKey = o;
  badKey.HostKey = {"ssh-ed25519 !!notbase64!!"};
  r = NewSsh(badKey);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse host key :")) << r.error().Message();
  auto garbage = o;
  garbage.PrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_FALSE(NewSsh(garbage));
}

TEST(SshOutboundPeer, KeyAndPasswordLogins) {
  outbound::ssh::sshtest::Sshd sshd;
  if (!sshd.Ready()) GTEST_SKIP() << "sshd is not installed or did not start";
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto echo = co_await StartEcho();
    struct Case {
      std::string what;
      SshOption option;
      bool ok;
    };
    std::vector<Case> cases;
    auto key = OptionFor(sshd);
    key.PrivateKey = sshd.ClientKeyPEM();
    key.HostKey = {sshd.HostKeyLine()};
    cases.push_back({"key with pinned host key", key, true});
    auto fromFile = OptionFor(sshd);
    fromFile.PrivateKey = sshd.ClientKeyPath();
    if (api::Path().IsSafePath(fromFile.PrivateKey)) cases.push_back({"key from a file", fromFile, true});
    auto stranger = OptionFor(sshd);
    stranger.PrivateKey = sshd.StrangerKeyPEM();
    cases.push_back({"unknown key", stranger, false});
    if (!sshd.Password().empty()) {
      auto pw = OptionFor(sshd, outbound::ssh::sshtest::kPasswordUser);
      pw.Password = sshd.Password();
      cases.push_back({"password", pw, true});
      auto both = pw;
      both.PrivateKey = sshd.StrangerKeyPEM();  // offered first, refused, then the password
      cases.push_back({"key then password", both, true});
      auto wrong = pw;
      wrong.Password = "wrong";
      cases.push_back({"wrong password", wrong, false});
    }
    for (auto& c : cases) {
      auto ssh = NewSsh(c.option);
      CO_ASSERT_TRUE(ssh);
      auto r = co_await RoundTrip(**ssh, echo.port, 200000);
      EXPECT_EQ(bool(r), c.ok) << c.what << ": " << (r ? "" : r.error().Message());
      if (!c.ok && !r) {
        EXPECT_NE(r.error().Message().find("unable to authenticate"), std::string::npos) << r.error().Message();
      }
      (void)(*ssh)->Close();
    }
    (void)echo.ln->Close();
  });
}

// Forwards one connection to a port on loopback and keeps what the client sent.
class RecordingForwarder {
 public:
  explicit RecordingForwarder(int target) {
    listen_ = zelk::testing::BindLoopback(SOCK_STREAM, &port_);
    ::listen(listen_, 4);
    thread_ = std::thread([this, target] { Forward(target); });
  }
  ~RecordingForwarder() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int Port() const { return port_; }
  std::string Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Forward(int target) {
    pollfd l{listen_, POLLIN, 0};
    while (!stop_ && ::poll(&l, 1, 50) <= 0) {
    }
    if (stop_) return;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      for (bool open = true; open && !stop_;) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(p[i].fd, buf, sizeof buf);
          if (n <= 0) {
            open = false;
            break;
          }
          if (i == 0) {
            std::lock_guard lock(mu_);
            sent_.append(buf, static_cast<size_t>(n));
          }
          (void)!::write(i == 0 ? server : client, buf, static_cast<size_t>(n));
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string sent_;
  std::thread thread_;
};

// What reaches the server is the drawn version text, and the key exchange that hashes it
// succeeds.
TEST(SshOutboundPeer, TheDrawnVersionTextIsWhatTheServerSees) {
  outbound::ssh::sshtest::Sshd sshd;
  if (!sshd.Ready()) GTEST_SKIP() << "sshd is not installed or did not start";
  RecordingForwarder wire(sshd.Port());
  auto o = OptionFor(sshd);
  o.Port = wire.Port();
  o.PrivateKey = sshd.ClientKeyPEM();
  auto ssh = NewSsh(o);
  ASSERT_TRUE(ssh);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto echo = co_await StartEcho();
    auto r = co_await RoundTrip(**ssh, echo.port, 1000);
    EXPECT_TRUE(r) << r.error().Message();
    (void)(*ssh)->Close();
    (void)echo.ln->Close();
  });
  const std::string sent = wire.Sent();
  EXPECT_EQ(sent.substr(0, sent.find("\r\n")), (*ssh)->ClientVersion());
}

TEST(SshOutboundPeer, HostKeyMismatch) {
  outbound::ssh::sshtest::Sshd sshd;
  if (!sshd.Ready()) GTEST_SKIP() << "sshd is not installed or did not start";
  auto o = OptionFor(sshd);
  o.PrivateKey = sshd.ClientKeyPEM();
  o.HostKey = {sshd.StrangerKeyLine()};
  auto ssh = NewSsh(o);
  ASSERT_TRUE(ssh);
  std::istringstream hostLine(sshd.HostKeyLine());
  std::string type, b64;
  hostLine >> type >> b64;
  for (int i = 0; i < 2; ++i) {  // every dial fails the same way
    EXPECT_EQ(RunDial(**ssh, 9), "ssh: handshake failed: host key mismatch, server send :" + type + " " + b64);
  }
}

// Concurrent first dials wait for one connect and share it; after it ends the next dial
// makes a new one.
TEST(SshOutboundPeer, SharedClientAndReconnect) {
  outbound::ssh::sshtest::Sshd sshd;
  if (!sshd.Ready()) GTEST_SKIP() << "sshd is not installed or did not start";
  auto o = OptionFor(sshd);
  o.PrivateKey = sshd.ClientKeyPEM();
  auto ssh = NewSsh(o);
  ASSERT_TRUE(ssh);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto echo = co_await StartEcho();
    auto ex = co_await boost::asio::this_coro::executor;
    int done = 0, failed = 0;
    for (int i = 0; i < 8; ++i) {
      boost::asio::co_spawn(
          ex,
          [&]() -> netio::Task<void> {
            auto r = co_await RoundTrip(**ssh, echo.port, 50000);
            if (!r) failed++;
            done++;
          },
          boost::asio::detached);
    }
    while (done < 8) co_await net::testconn::Sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(failed, 0);
    // The server drops the connection: the watcher clears the client, the next dial connects
    // again.
    auto held = co_await (*ssh)->DialContext(Context::Background(), To(echo.port));
    CO_ASSERT_TRUE(held);
    sshd.DropConnections();
    std::vector<std::byte> one(1);
    EXPECT_FALSE(co_await (*held)->Read(one));  // its connection is gone
    co_await net::testconn::Sleep(std::chrono::milliseconds(100));
    auto again = co_await RoundTrip(**ssh, echo.port, 1000);
    EXPECT_TRUE(again) << again.error().Message();
    // Close ends the client and its channels; a later dial connects again.
    auto beforeClose = co_await (*ssh)->DialContext(Context::Background(), To(echo.port));
    CO_ASSERT_TRUE(beforeClose);
    EXPECT_TRUE((*ssh)->Close());
    EXPECT_FALSE(co_await (*beforeClose)->Read(one));
    co_await net::testconn::Sleep(std::chrono::milliseconds(100));
    auto afterClose = co_await RoundTrip(**ssh, echo.port, 1000);
    EXPECT_TRUE(afterClose) << afterClose.error().Message();
    (void)(*ssh)->Close();
    (void)echo.ln->Close();
  });
}

// A scripted server: what it sends after accepting, then whether it hangs up.
struct FakeServerCase {
  std::string what, greeting;
  bool hangUp;
};

TEST(SshOutbound, BrokenServersFailTheDial) {
  for (const auto& c : std::vector<FakeServerCase>{
           {"closes mid-handshake", "SSH-2.0-OpenSSH_9.2p1\r\n", true},
           {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", true},
           {"closes at once", "", true},
       }) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      boost::asio::co_spawn(
          ex,
          [ln = *ln, c]() -> netio::Task<void> {
            auto a = co_await ln->Accept();
            if (!a) co_return;
            boost::asio::co_spawn(
                a->executor,
                [conn = a->conn, c]() -> netio::Task<void> {
                  if (!c.greeting.empty()) (void)co_await conn->Write(AsBytes(c.greeting));
                  std::vector<std::byte> b(4096);
                  (void)co_await conn->Read(b);
                  (void)conn->Close();
                },
                boost::asio::detached);
          },
          boost::asio::detached);
      SshOption o;
      o.Name = "s";
      o.Server = "127.0.0.1";
      o.Port = (*ln)->LocalAddr().port;
      o.UserName = "u";
      o.Password = "p";
      auto ssh = NewSsh(o);
      auto r = co_await (*ssh)->DialContext(Context::Background(), To(9));
      CO_ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with("ssh: handshake failed: ")) << c.what << ": " << r.error().Message();
      (void)(*ln)->Close();
    });
  }
}

TEST(SshOutbound, DeadAndSilentServers) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    int dead = zelk::testing::FreeLoopbackPort();
    SshOption o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = dead;
    o.UserName = "u";
    o.Password = "p";
    auto ssh = NewSsh(o);
    auto r = co_await (*ssh)->DialContext(Context::Background(), To(9));
    CO_ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("refused"), std::string::npos) << r.error().Message();

    // A server that accepts and never speaks: the dial ends with its context.
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    netio::ConnPtr held;
    boost::asio::co_spawn(
        ex,
        [ln = *ln, &held]() -> netio::Task<void> {
          auto a = co_await ln->Accept();
          if (a) held = a->conn;
        },
        boost::asio::detached);
    o.Port = (*ln)->LocalAddr().port;
    auto silent = NewSsh(o);
    auto start = Clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    r = co_await (*silent)->DialContext(ctx, To(9));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    if (held) (void)held->Close();
    (void)(*ln)->Close();
  });
}

}  // namespace
}  // namespace zelk::outbound
