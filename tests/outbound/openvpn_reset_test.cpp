// Debian's openvpn as a TLS server on loopback answers our client hard reset: over UDP one
// datagram each way, over TCP through the stream link's length framing. Its server reset
// decodes with our codec, acknowledges our message 0 under our session id and starts its own
// message numbering at 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/openvpn/link.h"

namespace zelk::testing {
namespace {

namespace ovpn = transport::openvpn;
constexpr const char* kOpenvpn = "/usr/sbin/openvpn";
constexpr const char* kOpenssl = "/usr/bin/openssl";

class OpenvpnServer {
 public:
  explicit OpenvpnServer(const std::string& proto, int port)
      : dir_(std::filesystem::temp_directory_path() / ("ovpn-reset-" + std::to_string(::getpid()) + proto)) {
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ok_ = Sh(std::string(kOpenssl) + " req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
             "/ca.crt -days 2 -subj /CN=ca") &&
          Sh(std::string(kOpenssl) + " req" + ec + "-keyout " + d + "/s.key -out " + d + "/s.csr -subj /CN=server") &&
          Sh(std::string(kOpenssl) + " x509 -req -in " + d + "/s.csr -CA " + d + "/ca.crt -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/s.crt -days 2");
    if (ok_)
      process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
          kOpenvpn, "--dev", "null", "--tls-server", "--ca", d + "/ca.crt", "--cert", d + "/s.crt", "--key",
          d + "/s.key", "--dh", "none", "--proto", proto, "--local", "127.0.0.1", "--lport", std::to_string(port),
          "--verb", "0"});
  }
  ~OpenvpnServer() {
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  bool Ok() const { return ok_ && process_ && process_->Started(); }

 private:
  static bool Sh(const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; }
  std::filesystem::path dir_;
  bool ok_ = false;
  std::unique_ptr<PeerProcess> process_;
};

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ovpn::SessionID RandomSession() {
  std::random_device rd;
  ovpn::SessionID s{};
  for (auto& b : s) b = static_cast<uint8_t>(rd() | 1);
  return s;
}

ovpn::Bytes ClientReset(const ovpn::SessionID& ours) {
  ovpn::ControlPacket reset{ovpn::Opcode::P_CONTROL_HARD_RESET_CLIENT_V2, 0, ours, {}, {}, 0, {}};
  return *ovpn::Encode(reset, nullptr, 0, 0);
}

// "" when the server's reset answers ours.
std::string CheckServerReset(std::span<const uint8_t> reply, const ovpn::SessionID& ours) {
  auto d = ovpn::DecodeControlPacket(nullptr, reply);
  if (!d) return "the reply did not decode: " + d.error().Message();
  const auto& p = d->packet;
  if (p.opcode != ovpn::Opcode::P_CONTROL_HARD_RESET_SERVER_V2) return "reply opcode " + std::string(ovpn::String(p.opcode));
  if (p.ackIDs != std::vector<uint32_t>{0}) return "the reply acknowledged other messages";
  if (p.ackRemoteSession != ours) return "the reply acknowledged another session";
  if (p.messageID != 0) return "the server's first message id is " + std::to_string(p.messageID);
  if (p.localSession == ovpn::SessionID{}) return "the server sent no session id";
  return "";
}

TEST(OpenvpnPeer, AnswersOurHardResetOverUdp) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  const int port = FreeUdpPort();
  OpenvpnServer server("udp4", port);
  ASSERT_TRUE(server.Ok());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const auto ours = RandomSession();
  const auto reset = ClientReset(ours);
  std::vector<uint8_t> reply(2048);
  ssize_t n = -1;
  // Until the server listens: each try is a fresh reset of the same session.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       n <= 0 && std::chrono::steady_clock::now() < until;) {
    (void)::send(fd, reset.data(), reset.size(), 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) == 1) n = ::recv(fd, reply.data(), reply.size(), 0);
  }
  ::close(fd);
  ASSERT_GT(n, 0) << "no answer from openvpn";
  EXPECT_EQ(CheckServerReset(std::span(reply.data(), size_t(n)), ours), "");
}

TEST(OpenvpnPeer, AnswersOurHardResetOverTcpFraming) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  const int port = FreeLoopbackPort();
  OpenvpnServer server("tcp-server", port);
  ASSERT_TRUE(server.Ok());
  const auto ours = RandomSession();
  const std::string outcome = RunTask([&]() -> netio::Task<std::string> {
    const auto addr = netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    Result<netio::ConnPtr> conn = Fail(Error("not dialled"));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !conn && std::chrono::steady_clock::now() < until;) {
      conn = co_await netio::DialTCP(addr);
      if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!conn) co_return "openvpn did not listen";
    auto link = ovpn::NewStreamPacketIO(*conn);
    if (auto w = co_await link->WritePacket(ClientReset(ours)); !w) co_return "write: " + w.error().Message();
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    auto reply = co_await link->ReadPacket();
    (void)link->Close();
    if (!reply) co_return "read: " + reply.error().Message();
    co_return CheckServerReset(*reply, ours);
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace zelk::testing
