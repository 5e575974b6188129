// Debian's openvpn as a TLS server on loopback answers our client hard reset: over UDP one
// datagram each way, over TCP through the stream link's length framing, and under tls-auth,
// tls-crypt and tls-crypt-v2 (a reset under another key goes unanswered). Its server reset
// decodes with our codec, acknowledges our message 0 under our session id and starts its own
// message numbering at 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/openvpn/control_crypt.h"
#include "kernel/transport/openvpn/link.h"
#include "kernel/transport/openvpn/static_key.h"
#include "tests/outbound/openvpn_peer.h"

namespace zelk::testing {
namespace {

namespace ovpn = transport::openvpn;
// Binds to port 0 on loopback so that the kernel picks an unused port, then reads the choice back
// with getsockname. Nothing holds the port once the socket is closed; the server under test binds
// it afterwards.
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
  // Setting the low bit makes every byte odd, so none is zero: 0x40 becomes 0x41. The id can
  // therefore never equal the all-zero SessionID{} that CheckServerReset takes to mean "no
  // session".
  for (auto& b : s) b = static_cast<uint8_t>(rd() | 1);
  return s;
}

// Builds the opening packet: message id 0, no acknowledgements and no payload. A null cryptor
// gives the unprotected form. UdpExchange resends the returned bytes unchanged, so a retry carries
// the same packet id and time as the first send.
ovpn::Bytes ClientReset(const ovpn::SessionID& ours, ovpn::ControlCryptor* cryptor = nullptr,
                        ovpn::Opcode op = ovpn::Opcode::P_CONTROL_HARD_RESET_CLIENT_V2) {
  ovpn::ControlPacket reset{op, 0, ours, {}, {}, 0, {}};
  // The first protected packet: id 1, stamped with the time of the first write.
  return *ovpn::Encode(reset, cryptor, 1, static_cast<uint32_t>(::time(nullptr)));
}

// "" when the server's reset answers ours.
std::string CheckServerReset(std::span<const uint8_t> reply, const ovpn::SessionID& ours,
                             ovpn::ControlCryptor* cryptor = nullptr) {
  // The cryptor has to be the one that protected our reset. The checks below run in order and the
  // first mismatch is returned as text, so a test that compares with "" prints the reason when it
  // fails.
  auto d = ovpn::DecodeControlPacket(cryptor, reply);
  if (!d) return "the reply did not decode: " + d.error().Message();
  const auto& p = d->packet;
  if (p.opcode != ovpn::Opcode::P_CONTROL_HARD_RESET_SERVER_V2)
    return "reply opcode " + std::string(ovpn::String(p.opcode));
  // Exactly one acknowledgement, of message 0, is accepted: an empty list fails, and so does {0,
  // 1}.
  if (p.ackIDs != std::vector<uint32_t>{0}) return "the reply acknowledged other messages";
  // Our id is random for each exchange, so an echo of it ties the reply to this very reset.
  if (p.ackRemoteSession != ours) return "the reply acknowledged another session";
  if (p.messageID != 0) return "the server's first message id is " + std::to_string(p.messageID);
  if (p.localSession == ovpn::SessionID{}) return "the server sent no session id";
  // Checked only under a cryptor; for a plain reply the packet id is ignored.
  if (cryptor && d->packetID == 0) return "the server's protected packet has packet id 0";
  return "";
}

// Sends the datagram every 500 ms until an answer comes or `limit` passes.
std::optional<ovpn::Bytes> UdpExchange(int port, const ovpn::Bytes& datagram, std::chrono::seconds limit) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<ovpn::Bytes> reply;
  // Connecting a UDP socket sends nothing. It fixes the destination for send and lets in only
  // datagrams from that address and port.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    ovpn::Bytes in(2048);
    // The limit is tested between rounds, so a wait begun just before it can overrun by up to 500
    // ms. Against a silent server, 3 s allows about six sends.
    for (auto until = std::chrono::steady_clock::now() + limit; !reply && std::chrono::steady_clock::now() < until;) {
      (void)::send(fd, datagram.data(), datagram.size(), 0);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) continue;
      const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
      // While nothing is bound to the port, the refusal can wake poll early and make recv return
      // -1. No reply is stored then and the loop sends again, which is how the tests ride out the
      // server's startup.
      if (n > 0) reply.emplace(in.begin(), in.begin() + n);
    }
  }
  ::close(fd);
  return reply;
}

TEST(OpenvpnPeer, AnswersOurHardResetOverUdp) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  const int port = FreeUdpPort();
  OpenvpnServer server("udp");
  ASSERT_TRUE(server.Start("udp4", port));
  const auto ours = RandomSession();
  auto reply = UdpExchange(port, ClientReset(ours), std::chrono::seconds(20));
  ASSERT_TRUE(reply) << "no answer from openvpn";
  EXPECT_EQ(CheckServerReset(*reply, ours), "");
}

// The server answers only a reset under its own key, and answers with a packet our cryptor
// opens; a reset under another key gets no answer.
TEST(OpenvpnPeer, AnswersResetsUnderEachProtection) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  // One way of protecting the control channel. setup runs before the server starts and writes the
  // key files; client runs afterwards and reads them back, so both ends share a key. client may
  // also fill suffix, the bytes to go after the encoded packet, and replace op.
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(OpenvpnServer&)> setup;  // the server's options
    std::function<std::shared_ptr<ovpn::ControlCryptor>(OpenvpnServer&, bool right, ovpn::Bytes& suffix,
                                                        ovpn::Opcode& op)>
        client;
  };
  const std::string ovpnBin = kOpenvpn;
  // Generates the key file on first use only. Later calls must return the same key, or the
  // client's cryptor would not match the key the server loaded.
  auto staticKey = [](OpenvpnServer& s, const std::string& file) {
    if (!std::filesystem::exists(s.Path(file)))
      OpenvpnServer::Sh(std::string(kOpenvpn) + " --genkey secret " + s.Path(file));
    return *ovpn::DecodeStaticKey(s.Read(file));
  };
  const Case cases[] = {
      {"tls-auth",
       [&](OpenvpnServer& s) {
         staticKey(s, "ta.key");
         return std::vector<std::string>{"--tls-auth", s.Path("ta.key"), "0", "--auth", "SHA256"};
       },
       [&](OpenvpnServer& s, bool right, ovpn::Bytes&, ovpn::Opcode&) -> std::shared_ptr<ovpn::ControlCryptor> {
         // The key direction is the opposite of the server's "0", so each side verifies with the
         // key the other signs with. The digest has to match the server's --auth.
         return *ovpn::TLSAuth::New(staticKey(s, right ? "ta.key" : "other.key"), "1", "SHA256");
       }},
      {"tls-crypt",
       [&](OpenvpnServer& s) {
         staticKey(s, "tc.key");
         return std::vector<std::string>{"--tls-crypt", s.Path("tc.key")};
       },
       [&](OpenvpnServer& s, bool right, ovpn::Bytes&, ovpn::Opcode&) -> std::shared_ptr<ovpn::ControlCryptor> {
         return *ovpn::TLSCrypt::New(staticKey(s, right ? "tc.key" : "other.key"), true);
       }},
      {"tls-crypt-v2",
       [&](OpenvpnServer& s) {
         OpenvpnServer::Sh(ovpnBin + " --genkey tls-crypt-v2-server " + s.Path("v2s.key"));
         // Needs v2s.key from the step before, because the client key is wrapped under the server
         // key.
         OpenvpnServer::Sh(ovpnBin + " --tls-crypt-v2 " + s.Path("v2s.key") + " --genkey tls-crypt-v2-client " +
                           s.Path("v2c.key"));
         return std::vector<std::string>{"--tls-crypt-v2", s.Path("v2s.key")};
       },
       [&](OpenvpnServer& s, bool right, ovpn::Bytes& suffix,
           ovpn::Opcode& op) -> std::shared_ptr<ovpn::ControlCryptor> {
         auto k = *ovpn::DecodeTLSCryptV2ClientKey(s.Read("v2c.key"));
         // Only the key is swapped; the wrapped copy stays genuine. The server can unwrap it, but
         // finds a key other than the one that protected the packet.
         if (!right) k.key = staticKey(s, "other.key");
         auto c = *ovpn::TLSCryptV2::New(k.key, k.wrapped);
         suffix = c->WrappedClientKey();
         // This opcode tells the server that a wrapped client key follows the packet; the V2 reset
         // has no room for one.
         op = ovpn::Opcode::P_CONTROL_HARD_RESET_CLIENT_V3;
         return c;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = FreeUdpPort();
    OpenvpnServer server(c.name);
    ASSERT_TRUE(server.Start("udp4", port, c.setup(server)));
    for (const bool right : {true, false}) {  // the right key first: the server listens by then
      ovpn::Bytes suffix;
      ovpn::Opcode op = ovpn::Opcode::P_CONTROL_HARD_RESET_CLIENT_V2;
      auto cryptor = c.client(server, right, suffix, op);
      const auto ours = RandomSession();
      auto reset = ClientReset(ours, cryptor.get(), op);
      // Appended after encoding, so the wrapped key stays outside the protected part. For tls-auth
      // and tls-crypt the suffix is empty and the packet is unchanged.
      reset.insert(reset.end(), suffix.begin(), suffix.end());
      // The right key gets its answer once the server listens; the wrong one has 3 s.
      auto reply = UdpExchange(port, reset, std::chrono::seconds(right ? 20 : 3));
      if (!right) {
        // Silence counts as a refusal here because the same server has just answered the right
        // key; had it not, the ASSERT below would have ended the test before this pass.
        EXPECT_FALSE(reply) << "a reset under another key was answered";
        continue;
      }
      ASSERT_TRUE(reply) << "no answer from openvpn";
      EXPECT_EQ(CheckServerReset(*reply, ours, cryptor.get()), "");
    }
  }
}

TEST(OpenvpnPeer, AnswersOurHardResetOverTcpFraming) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  const int port = FreeLoopbackPort();
  OpenvpnServer server("tcp");
  ASSERT_TRUE(server.Start("tcp-server", port));
  const auto ours = RandomSession();
  // The coroutine reports failures as text because gtest's ASSERT macros use a plain return, which
  // a coroutine does not allow. An empty string means success.
  const std::string outcome = RunTask([&]() -> netio::Task<std::string> {
    const auto addr =
        netio::Addr::FromIP("tcp", boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    // Starts as a failure so that the loop dials at least once and keeps on until a connection
    // succeeds or 20 s pass.
    Result<netio::ConnPtr> conn = Fail(Error("not dialled"));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !conn && std::chrono::steady_clock::now() < until;) {
      conn = co_await netio::DialTCP(addr);
      if (!conn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!conn) co_return "openvpn did not listen";
    auto link = ovpn::NewStreamPacketIO(*conn);
    // Written once, unlike over UDP: the connection is already accepted and TCP does its own
    // retransmission.
    if (auto w = co_await link->WritePacket(ClientReset(ours)); !w) co_return "write: " + w.error().Message();
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // The 10 s deadline turns a silent server into a read error instead of a hang. The link is
    // closed before the result is examined, so both outcomes release it.
    auto reply = co_await link->ReadPacket();
    (void)link->Close();
    if (!reply) co_return "read: " + reply.error().Message();
    co_return CheckServerReset(*reply, ours);
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace zelk::testing
