// Our OpenVPN client session against Debian's openvpn server with a tun device, inside a
// network namespace of the test's own: the handshake (reset, TLS, key method 2, push reply,
// cipher) completes over UDP and TCP under each control protection, and an ICMP echo to the
// server's tunnel address comes back through the data channel; a renegotiation the server
// starts (reneg-sec) switches keys while echoes keep coming back.
#include <chrono>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/openvpn/client.h"
#include "kernel/transport/openvpn/link.h"
#include "tests/outbound/openvpn_peer.h"

namespace zelk::testing {
namespace {

namespace ovpn = transport::openvpn;
using namespace std::chrono_literals;

// Builds IPv4 ping packets by hand and sends them through a tunnel to a real openvpn process.
// Protections lists the key setups as pairs of server options and a callback that writes the key
// file and gives the client its half. Each test runs that callback, starts the server, and only
// then lets Session dial, shake hands and ping. Errors travel as strings from Session through the
// namespace lambda to the final EXPECT_EQ, and an empty string means success at each stage.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t{p[i]} << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: bytes 01 02 03 sum to
  // 0x0102 + 0x0300 = 0x0402, and the result is 0xfbfd.
  if (n % 2) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// An ICMP echo request from `from` to `to`, sequence `seq`.
ovpn::Bytes Echo(const boost::asio::ip::address_v4& from, const boost::asio::ip::address_v4& to, uint16_t seq) {
  // 20 bytes of IP header, 8 of ICMP header and 32 of zero payload, 60 in all. Fields not set
  // below stay zero.
  ovpn::Bytes p(28 + 32, 0);
  p[0] = 0x45;
  // Only the low byte of the 16-bit total length is written, which is enough while the packet
  // stays under 256 bytes.
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  auto f = from.to_bytes(), t = to.to_bytes();
  std::copy(f.begin(), f.end(), p.begin() + 12);
  std::copy(t.begin(), t.end(), p.begin() + 16);
  // Bytes 10 and 11 must still be zero here, since the header checksum is computed with its own
  // field as zero.
  const uint16_t ipsum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ipsum >> 8);
  p[11] = static_cast<uint8_t>(ipsum);
  p[20] = 8;
  p[24] = 0x12;
  p[26] = static_cast<uint8_t>(seq >> 8);
  p[27] = static_cast<uint8_t>(seq);
  // Covers the ICMP header and payload, so it has to follow the writes of type, identifier and
  // sequence; a later change to any of them would invalidate it.
  const uint16_t icmp = Checksum(p.data() + 20, p.size() - 20);
  p[22] = static_cast<uint8_t>(icmp >> 8);
  p[23] = static_cast<uint8_t>(icmp);
  return p;
}

// The size test comes first so that short packets are never indexed. Offsets 20 and 26 fit a
// 20-byte IP header, the kind Echo builds.
bool IsEchoReply(const ovpn::Bytes& p, uint16_t seq) {
  return p.size() >= 28 && p[9] == 1 && p[20] == 0 && p[26] == static_cast<uint8_t>(seq >> 8) &&
         p[27] == static_cast<uint8_t>(seq);
}

struct Protection {
  std::string name;
  std::vector<std::string> serverOptions;
  // Must run before the server starts, because serverOptions already name the key file that this
  // callback creates.
  std::function<void(OpenvpnServer&, ovpn::ClientConfig&)> client;
};

// The file paths of `s` are baked into the options, so a list is valid only for the server it was
// built from. Building it runs no command. The renegotiation test picks its row by index, so the
// order matters.
std::vector<Protection> Protections(OpenvpnServer& s) {
  const std::string bin = kOpenvpn;
  return {
      {"none", {}, [](OpenvpnServer&, ovpn::ClientConfig&) {}},
      {"tls-auth",
       {"--tls-auth", s.Path("ta.key"), "0", "--auth", "SHA256"},
       [bin](OpenvpnServer& s, ovpn::ClientConfig& c) {
         OpenvpnServer::Sh(bin + " --genkey secret " + s.Path("ta.key"));
         c.TLSAuth = s.Read("ta.key");
         // The two ends use opposite directions of the shared key: the server's option ends in
         // "0", so the client takes "1".
         c.KeyDirection = "1";
       }},
      {"tls-crypt",
       {"--tls-crypt", s.Path("tc.key")},
       [bin](OpenvpnServer& s, ovpn::ClientConfig& c) {
         OpenvpnServer::Sh(bin + " --genkey secret " + s.Path("tc.key"));
         c.TLSCrypt = s.Read("tc.key");
       }},
      {"tls-crypt-v2",
       {"--tls-crypt-v2", s.Path("v2s.key")},
       [bin](OpenvpnServer& s, ovpn::ClientConfig& c) {
         OpenvpnServer::Sh(bin + " --genkey tls-crypt-v2-server " + s.Path("v2s.key"));
         // The client key is made with the server key, hence the order of the two commands. The
         // server is given v2s.key and the client only v2c.key.
         OpenvpnServer::Sh(bin + " --tls-crypt-v2 " + s.Path("v2s.key") + " --genkey tls-crypt-v2-client " + s.Path("v2c.key"));
         c.TLSCryptV2 = s.Read("v2c.key");
       }},
  };
}

std::vector<std::string> TunnelOptions(const std::vector<std::string>& extra) {
  std::vector<std::string> o = {"--server", "10.8.0.0", "255.255.255.0", "--topology", "subnet"};
  o.insert(o.end(), extra.begin(), extra.end());
  return o;
}

// Handshake, then `echoes` ICMP echoes answered by the server's tunnel address, one at a
// time, each within 10 s; "" on success.
netio::Task<std::string> Session(ovpn::ClientConfig config, int port, int echoes, std::chrono::milliseconds gap,
                                 int* rekeys) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto p = config.Prepare(); !p) co_return "prepare: " + p.error().Message();
  const bool tcp = config.Proto == "tcp";
  // Starts out as a failure so that the retry loop is entered and `conn` has a value to test.
  Result<netio::ConnPtr> conn = Fail(Error("not dialled"));
  for (auto until = std::chrono::steady_clock::now() + 20s; !conn && std::chrono::steady_clock::now() < until;) {
    conn = co_await dialer::DialContext(Context(), tcp ? "tcp" : "udp", "127.0.0.1:" + std::to_string(port));
    if (!conn) std::this_thread::sleep_for(100ms);
  }
  if (!conn) co_return "dial: " + conn.error().Message();
  auto link = tcp ? ovpn::NewStreamPacketIO(*conn) : ovpn::NewDatagramPacketIO(*conn, true);
  auto client = ovpn::Client::New(std::make_shared<ovpn::ClientConfig>(config), link, ex);
  if (!client) co_return "client: " + client.error().Message();
  auto [hctx, cancel] = WithTimeout(Context(), 30s);
  auto reply = co_await (*client)->Handshake(hctx);
  if (!reply) {
    (*client)->Close();
    co_return "handshake: " + reply.error().Message();
  }
  // The echo must carry the address the server pushed, as openvpn drops tunnel packets from a
  // source it does not know for that client.
  const auto ours = reply->Prefixes.front().addr.to_v4();
  const auto server = boost::asio::ip::make_address_v4("10.8.0.1");
  std::string outcome;
  for (int i = 1; i <= echoes && outcome.empty(); ++i) {
    const auto seq = static_cast<uint16_t>(i);
    if (auto w = co_await (*client)->WriteIPPacket(Context(), Echo(ours, server, seq)); !w) {
      outcome = "write: " + w.error().Message();
      break;
    }
    // One deadline covers the whole wait for this reply, so unrelated packets read in the loop
    // below do not extend it.
    auto [rctx, rcancel] = WithTimeout(Context(), 10s);
    for (;;) {
      auto r = co_await (*client)->ReadIPPacket(rctx);
      if (!r) {
        outcome = "echo " + std::to_string(i) + ": " + r.error().Message();
        break;
      }
      if (IsEchoReply(*r, seq)) break;
    }
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  if (rekeys) *rekeys = (*client)->Rekeys();
  // A failed renegotiation fails the session even if all echoes came back, but an earlier echo or
  // write error is the one reported.
  if (auto e = (*client)->LastRekeyError(); e && outcome.empty()) outcome = "session: " + e->Message();
  (*client)->Close();
  co_return outcome;
}

ovpn::ClientConfig BaseConfig(OpenvpnServer& s, const std::string& proto, int port) {
  ovpn::ClientConfig c;
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = static_cast<uint16_t>(port);
  c.Proto = proto;
  c.CA = s.Read("ca.crt");
  c.Cert = s.Read("client.crt");
  c.Key = s.Read("client.key");
  return c;
}

TEST(OpenvpnSession, HandshakeAndEchoUnderEachProtection) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  auto r = RunInNetns({"ip link set lo up"}, [](const Runner&) -> std::string {
    for (const std::string proto : {"udp", "tcp"}) {
      // Serves only to count the rows; it is never started.
      OpenvpnServer probe("names");
      for (size_t i = 0; i < Protections(probe).size(); ++i) {
        OpenvpnServer server(proto + std::to_string(i));
        // Built again from this server, since the rows of `probe` hold paths of another one.
        auto p = Protections(server)[i];
        auto config = BaseConfig(server, proto, 0);
        p.client(server, config);
        const int port = FreeLoopbackPort();
        config.RemotePort = static_cast<uint16_t>(port);
        if (!server.Start(proto == "udp" ? "udp4" : "tcp-server", port, TunnelOptions(p.serverOptions), "tun0"))
          return "openvpn did not start";
        if (!server.WaitListening(proto, port)) return "openvpn did not listen";
        const auto outcome = RunTask([&] { return Session(config, port, 3, 0ms, nullptr); });
        server.Stop();
        if (!outcome.empty()) return proto + " " + p.name + ": " + outcome;
      }
    }
    return "";
  }, {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// The server renegotiates every 2 s: echoes sent across at least two renegotiations all come
// back, over UDP with tls-crypt and over TCP.
TEST(OpenvpnSession, ServerRenegotiationSwitchesKeysWithoutLoss) {
  if (!HaveProgram(kOpenvpn) || !HaveProgram(kOpenssl)) GTEST_SKIP() << "openvpn or openssl is not installed";
  auto r = RunInNetns({"ip link set lo up"}, [](const Runner&) -> std::string {
    for (const std::string proto : {"udp", "tcp"}) {
      OpenvpnServer server("rekey-" + proto);
      // Row 2 is tls-crypt, used here for both transports.
      auto p = Protections(server)[2];
      auto config = BaseConfig(server, proto, 0);
      p.client(server, config);
      const int port = FreeLoopbackPort();
      config.RemotePort = static_cast<uint16_t>(port);
      auto options = TunnelOptions(p.serverOptions);
      options.insert(options.end(), {"--reneg-sec", "2"});
      if (!server.Start(proto == "udp" ? "udp4" : "tcp-server", port, options, "tun0")) return "openvpn did not start";
      if (!server.WaitListening(proto, port)) return "openvpn did not listen";
      int rekeys = 0;
      // 30 echoes with a 250 ms pause after each last at least 7.5 s, room for three periods of 2
      // s where the check below asks for two key switches.
      const auto outcome = RunTask([&] { return Session(config, port, 30, 250ms, &rekeys); });
      if (!outcome.empty()) return proto + ": " + outcome;
      if (rekeys < 2) return proto + ": " + std::to_string(rekeys) + " renegotiations in 7 s";
    }
    return "";
  }, {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::testing
