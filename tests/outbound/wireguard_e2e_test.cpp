// The WireGuard outbound in the real core against wireguard-go, inside a network namespace
// the test makes: curl through the mixed port fetches 16 MiB by digest tunnelled with CONNECT
// and 16 MiB forwarded as plain HTTP from an HTTP server reachable only through the tunnel,
// a DNS question over SOCKS5 UDP reaches a dnsmasq inside it, and the outbound's own name
// servers inside the tunnel resolve a name for a request; a handshake that the server starts
// is answered; two servers at once, each reached by its allowed IPs; a wrong server key gets
// no answer while the core goes on serving. The core opens no TUN device of its own. The
// outbound alone, in this process: its device goes with the event loop that started it, and
// the next loop's device carries its first datagram, and the datagrams that waited in the
// ended device's handshake queue with it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/netns.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/adapter/outbound/wireguard/wireguard.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "tests/core/core_session.h"
#include "tests/outbound/l3_e2e.h"
#include "tests/outbound/l3_loop_end.h"
#include "tests/outbound/socks_udp.h"
#include "tests/outbound/wireguard_keys.h"

namespace zelk::testing {
namespace {

constexpr const char* kWireguardGo = "/usr/bin/wireguard-go";
constexpr const char* kWg = kWgTool;
constexpr const char* kDnsmasqPath = "/usr/sbin/dnsmasq";
// Forwarded as plain HTTP: beyond the 8 MiB that an HTTP parser takes for a body by default.
constexpr size_t kPlainSize = 16u << 20;

// One wireguard-go interface with the server's address, listening on 127.0.0.1:port, whose one
// peer (the core) may send from 10.77.0.2.
class WgServer {
 public:
  WgServer(const Runner& run, const std::string& name, int port, const std::string& address, const WgKeyPair& keys,
           const std::string& clientPub, const std::filesystem::path& dir)
      : process_(Start(name)) {
    // The device appears before wireguard-go listens on its control socket, which `wg` needs.
    ok_ = process_.Started() && WaitFor([&] {
            return run("ip link show " + name) && std::filesystem::exists("/var/run/wireguard/" + name + ".sock");
          });
    const auto keyFile = dir / (name + ".key");
    std::ofstream(keyFile) << keys.priv << "\n";
    ok_ = ok_ &&
          run(std::string(kWg) + " set " + name + " private-key " + keyFile.string() + " listen-port " +
              std::to_string(port) + " peer " + clientPub + " allowed-ips 10.77.0.2/32") &&
          run("ip addr add " + address + "/24 dev " + name) && run("ip link set " + name + " up");
  }
  bool Ok() const { return ok_; }

 private:
  // wireguard-go's control sockets live outside the namespace: a stale one of an ended run
  // would stop it.
  static PeerProcess Start(const std::string& name) {
    std::filesystem::remove("/var/run/wireguard/" + name + ".sock");
    return PeerProcess({kWireguardGo, "-f", name});
  }
  PeerProcess process_;
  bool ok_ = false;
};

// One ICMP echo to argv[1]; prints "pong" when its reply comes within 10 s.
constexpr const char* kPingScript =
    "import socket, struct, sys, time\n"
    "def csum(b):\n"
    "    s = sum(struct.unpack(\"!%dH\" % (len(b) // 2), b))\n"
    "    s = (s >> 16) + (s & 0xffff)\n"
    "    return ~(s + (s >> 16)) & 0xffff\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)\n"
    "s.settimeout(1)\n"
    "body = struct.pack(\"!HH\", 0x77, 1) + bytes(32)\n"
    "pkt = struct.pack(\"!BBH\", 8, 0, 0) + body\n"
    "pkt = struct.pack(\"!BBH\", 8, 0, csum(pkt)) + body\n"
    "end = time.time() + 10\n"
    "while time.time() < end:\n"
    "    s.sendto(pkt, (sys.argv[1], 0))\n"
    "    try:\n"
    "        d, a = s.recvfrom(2048)\n"
    "    except socket.timeout:\n"
    "        continue\n"
    "    if a[0] == sys.argv[1] and d[20] == 0:\n"
    "        print(\"pong\", end=\"\")\n"
    "        break\n";

// A UDP server on addr:port that sends every datagram back and appends it, a line each, to `log`.
std::vector<std::string> UdpRecordingEcho(const std::string& addr, int port, const std::filesystem::path& log) {
  return {kPython, "-c",
          fmt::format("import socket\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "s.bind(('{}', {}))\n"
                      "out = open('{}', 'ab', buffering=0)\n"
                      "while True:\n"
                      "    d, a = s.recvfrom(65535)\n"
                      "    out.write(d + b'\\n')\n"
                      "    s.sendto(d, a)\n",
                      addr, port, log.string())};
}

std::string WgEntry(const std::string& serverPub, const WgKeyPair& client, int port, const std::string& extra = "") {
  return "{name: wg, type: wireguard, server: 127.0.0.1, port: " + std::to_string(port) +
         ", ip: 10.77.0.2, private-key: " + client.priv + ", public-key: " + serverPub + ", udp: true" + extra + "}";
}

// Interface names unique to this process: wireguard-go's sockets are shared by all namespaces.
std::string IfName(const char* stem) { return stem + std::to_string(::getpid() % 100000); }

bool HaveTools() {
  return HaveProgram(kWireguardGo) && HaveProgram(kWg) && HaveProgram(kDnsmasqPath) && HaveProgram(kPython) &&
         HaveCurl();
}

TEST(WireGuardE2e, FetchAndResolveThroughWireguardGo) {
  if (!HaveTools()) GTEST_SKIP() << "wireguard-go, wireguard-tools, dnsmasq, python3 or curl is not installed";
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  auto r = RunInNetns(
      {"ip link set lo up"},
      [](const Runner& run) -> std::string {
        const ScratchDir scratch("wg-e2e-");
        const auto& dir = scratch.path;
        const WgKeyPair server = NewWgKeys(), client = NewWgKeys();
        if (server.pub.size() != 44 || client.pub.size() != 44) return "wg genkey/pubkey gave no keys";
        const std::string ifname = IfName("wge");
        WgServer wg(run, ifname, 51820, "10.77.0.1", server, client.pub, dir);
        if (!wg.Ok()) return "wireguard-go did not come up";
        const auto blob = WriteBlob(dir / "www", 1);
        const auto plainBlob = WriteBlob(dir / "www", 2, "plain", kPlainSize);
        PeerProcess http(HttpServer("10.77.0.1", dir / "www"));
        PeerProcess dns({kDnsmasqPath, "--no-daemon", "--listen-address=10.77.0.1", "--bind-interfaces", "--port=5353",
                         "--no-resolv", "--no-hosts", "--address=/wg-e2e.test/10.11.12.13",
                         "--address=/inside.test/10.77.0.1"});
        if (!http.Started() || !dns.Started()) return "peers did not start";
        if (!WaitFor([] {
              return CommandOutput("curl -s -I -o /dev/null -w '%{http_code}' http://10.77.0.1:8080/blob") == "200";
            }))
          return "the HTTP server did not come up";

        const int mixed = FreeLoopbackPort();
        CoreSession session;
        session.WriteConfig(OneProxyConfig(
            mixed, WgEntry(server.pub, client, 51820, ", remote-dns-resolve: true, dns: ['udp://10.77.0.1:5353']")));
        if (!session.InitAndSetup().empty() || session.Result("startListener") != true) return "the core did not start";

        const std::string want = Sha256Of("cat " + blob.string());
        if (const auto got = Sha256Of(CurlThroughMixed(mixed, "http://10.77.0.1:8080/blob")); got != want)
          return "CONNECT: the file came back with digest " + got;
        if (Sha256Of(CurlThroughMixed(mixed, "http://10.77.0.1:8080/plain", 120, false)) !=
            Sha256Of("cat " + plainBlob.string()))
          return "plain HTTP: the file came back with another digest";
        // A name only the tunnel's dnsmasq knows, resolved by the outbound's own name servers.
        std::ofstream(dir / "www" / "who") << "inside";
        for (const bool connect : {true, false}) {
          const auto who = CommandOutput(CurlThroughMixed(mixed, "http://inside.test:8080/who", 30, connect));
          if (who != "inside") return "a name of the tunnel's name server gave '" + who + "'";
        }
        auto answer = DnsThroughSocks(mixed, 5353, "wg-e2e.test", 8000, {10, 77, 0, 1});
        if (answer != "10.11.12.13") return "the name inside the tunnel resolved to " + answer.value_or("nothing");
        // The bytes crossed the tunnel: wireguard-go counts at least the file.
        const auto transfer = CommandOutput(std::string(kWg) + " show " + ifname + " transfer");
        std::istringstream in(transfer);
        std::string key;
        uint64_t rx = 0, tx = 0;
        in >> key >> rx >> tx;
        if (tx < kBlobSize + kPlainSize) return "wireguard-go sent only " + std::to_string(tx) + " bytes";
        // The server forgets the session and starts the next handshake itself, to deliver an echo
        // request: the tunnel answers it, and the echo reply comes back on the new session.
        std::istringstream endpoints(CommandOutput(std::string(kWg) + " show " + ifname + " endpoints"));
        std::string peerKey, endpoint;
        endpoints >> peerKey >> endpoint;
        if (!run(std::string(kWg) + " set " + ifname + " peer " + client.pub + " remove") ||
            !run(std::string(kWg) + " set " + ifname + " peer " + client.pub + " allowed-ips 10.77.0.2/32 endpoint " +
                 endpoint))
          return "wg could not reset the peer at " + endpoint;
        if (auto pong = CommandOutput(std::string(kPython) + " -c '" + kPingScript + "' 10.77.0.2"); pong != "pong")
          return "the tunnel did not answer the server's handshake: '" + pong + "'";
        if (CommandOutput(CurlThroughMixed(mixed, "http://10.77.0.1:8080/who", 30)) != "inside")
          return "no fetch after the server's handshake";
        if (auto stray = StrayDevices({ifname}); !stray.empty()) return "a network device appeared: " + stray.front();
        return "";
      },
      {"ip link del " + IfName("wge")});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

TEST(WireGuardE2e, TwoPeersByAllowedIPsAndAWrongKey) {
  if (!HaveTools()) GTEST_SKIP() << "wireguard-go, wireguard-tools, dnsmasq, python3 or curl is not installed";
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  auto r = RunInNetns({"ip link set lo up"},
                      [](const Runner& run) -> std::string {
                        const ScratchDir scratch("wg-e2e2-");
                        const auto& dir = scratch.path;
                        const WgKeyPair a = NewWgKeys(), b = NewWgKeys(), client = NewWgKeys();
                        const std::string ia = IfName("wga"), ib = IfName("wgb");
                        WgServer wa(run, ia, 51820, "10.77.0.1", a, client.pub, dir);
                        WgServer wb(run, ib, 51821, "10.78.0.1", b, client.pub, dir);
                        // Replies from the second server's address go back through its own interface.
                        if (!wa.Ok() || !wb.Ok() || !run("ip route add 10.77.0.2/32 dev " + ib + " table 100") ||
                            !run("ip rule add from 10.78.0.1 table 100"))
                          return "wireguard-go did not come up";
                        std::filesystem::create_directories(dir / "a");
                        std::filesystem::create_directories(dir / "b");
                        std::ofstream(dir / "a" / "who") << "server a";
                        std::ofstream(dir / "b" / "who") << "server b";
                        PeerProcess ha(HttpServer("10.77.0.1", dir / "a")), hb(HttpServer("10.78.0.1", dir / "b"));
                        if (!WaitFor([] {
                              return CommandOutput("curl -s http://10.77.0.1:8080/who") == "server a" &&
                                     CommandOutput("curl -s http://10.78.0.1:8080/who") == "server b";
                            }))
                          return "the HTTP servers did not come up";

                        const int mixed = FreeLoopbackPort();
                        CoreSession session;
                        const std::string entry =
                            "{name: wg, type: wireguard, ip: 10.77.0.2, private-key: " + client.priv +
                            ", udp: true, peers: [{server: 127.0.0.1, port: 51820, public-key: " + a.pub +
                            ", allowed-ips: ['10.77.0.0/24']}, {server: 127.0.0.1, port: 51821, public-key: " + b.pub +
                            ", allowed-ips: ['10.78.0.0/24']}]}";
                        session.WriteConfig(OneProxyConfig(mixed, entry));
                        if (!session.InitAndSetup().empty() || session.Result("startListener") != true)
                          return "the core did not start";
                        for (int i = 0; i < 2; ++i) {
                          const auto ga = CommandOutput(CurlThroughMixed(mixed, "http://10.77.0.1:8080/who", 30));
                          const auto gb = CommandOutput(CurlThroughMixed(mixed, "http://10.78.0.1:8080/who", 30));
                          if (ga != "server a" || gb != "server b")
                            return "the peers answered '" + ga + "' and '" + gb + "'";
                        }

                        // A server key that is not the server's: no handshake completes, the request fails, and
                        // the core goes on answering.
                        const int mixed2 = FreeLoopbackPort();
                        CoreSession wrong;
                        wrong.WriteConfig(OneProxyConfig(mixed2, WgEntry(NewWgKeys().pub, client, 51820)));
                        if (!wrong.InitAndSetup().empty() || wrong.Result("startListener") != true)
                          return "the second core did not start";
                        const auto failed = CommandOutput(CurlThroughMixed(mixed2, "http://10.77.0.1:8080/who", 8));
                        if (failed == "server a") return "a wrong server key still reached the server";
                        if (!wrong.Result("getProxies").contains("proxies"))
                          return "the core stopped answering after the failed dial";
                        if (auto stray = StrayDevices({ia, ib}); !stray.empty())
                          return "a network device appeared: " + stray.front();
                        return "";
                      },
                      {"ip link del " + IfName("wga"), "ip link del " + IfName("wgb")});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// The outbound in this process, its device started by a datagram on an event loop that ends
// before the outbound: the device goes with that loop (its socket and timer are the loop's),
// and the next loop's datagram starts another on the same stack, whose first packet comes
// back. Before, the device lived on in the stack's wait for its packets, and the next packet
// woke it into the loop that was gone.
TEST(WireGuardE2e, ADeviceGoesWithTheEventLoopThatRanIt) {
  if (!HaveTools()) GTEST_SKIP() << "wireguard-go, wireguard-tools, dnsmasq, python3 or curl is not installed";
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  auto r = RunInNetns(
      {"ip link set lo up"},
      [](const Runner& run) -> std::string {
        const ScratchDir scratch("wg-loop-");
        const WgKeyPair server = NewWgKeys(), client = NewWgKeys();
        if (server.pub.size() != 44 || client.pub.size() != 44) return "wg genkey/pubkey gave no keys";
        WgServer wg(run, IfName("wgl"), 51820, "10.77.0.1", server, client.pub, scratch.path);
        if (!wg.Ok()) return "wireguard-go did not come up";
        PeerProcess echo(UdpEchoServer("10.77.0.1", 9));
        if (!echo.Started() || !WaitFor([] { return UdpEchoes("10.77.0.1", 9); })) return "the UDP echo did not come up";
        outbound::WireGuardOption o;
        o.Name = "wg";
        o.Server = "127.0.0.1";
        o.Port = 51820;
        o.Ip = "10.77.0.2";
        o.PrivateKey = client.priv;
        o.PublicKey = server.pub;
        o.UDP = true;
        auto out = outbound::NewWireGuard(o);
        if (!out) return "new: " + out.error().Message();
        for (int loop = 0; loop < 3; ++loop) {
          // wireguard-go drops a peer's initiation within 20 ms of its last one, which would hold
          // the datagram until the device's retry 5 s later.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          const auto e = DatagramOnALoopThatEnds(**out, "10.77.0.1", 9, "loop " + std::to_string(loop));
          if (!e.empty()) return "loop " + std::to_string(loop) + ": " + e;
          if ((*out)->DevicesStarted() != loop + 1)
            return fmt::format("after loop {}, {} devices were started", loop, (*out)->DevicesStarted());
        }
        (void)(*out)->Close();
        return "";
      },
      {"ip link del " + IfName("wgl")});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

// Datagrams that wait in the device's queue for a handshake when the device ends reach the
// server through the device that follows: the first device's initiation goes to a socket that
// never answers, its loop ends, and wireguard-go takes that port before the next loop's
// datagram starts the next device. Before, the waiting datagrams went with the first device.
TEST(WireGuardE2e, DatagramsWaitingForAHandshakeReachTheServerThroughTheNextDevice) {
  if (!HaveTools()) GTEST_SKIP() << "wireguard-go, wireguard-tools, dnsmasq, python3 or curl is not installed";
  ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
  constexpr int kWaiting = 5;
  auto r = RunInNetns(
      {"ip link set lo up"},
      [](const Runner& run) -> std::string {
        const ScratchDir scratch("wg-queue-");
        const WgKeyPair server = NewWgKeys(), client = NewWgKeys();
        if (server.pub.size() != 44 || client.pub.size() != 44) return "wg genkey/pubkey gave no keys";
        outbound::WireGuardOption o;
        o.Name = "wg";
        o.Server = "127.0.0.1";
        o.Port = 51820;
        o.Ip = "10.77.0.2";
        o.PrivateKey = client.priv;
        o.PublicKey = server.pub;
        o.UDP = true;
        auto out = outbound::NewWireGuard(o);
        if (!out) return "new: " + out.error().Message();
        struct CloseAtTheEnd {
          std::shared_ptr<outbound::WireGuard> out;
          ~CloseAtTheEnd() { (void)out->Close(); }
        } closeAtTheEnd{*out};

        // The first device: nothing answers its initiation.
        const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(51820);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return "no socket on 51820";
        std::string first = "the task did not end";
        {
          auto loop = std::make_unique<boost::asio::io_context>();
          boost::asio::co_spawn(
              *loop,
              [&]() -> netio::Task<void> {
                auto md = std::make_shared<api::Metadata>();
                md->NetWork = api::NetWork::UDP;
                md->DstIP = boost::asio::ip::make_address("10.77.0.1");
                md->DstPort = 9;
                auto pc = co_await (*out)->ListenPacketContext(Context::Background(), md);
                if (!pc) {
                  first = "listen: " + pc.error().Message();
                  co_return;
                }
                const auto to = netio::Addr::FromIP("udp", *md->DstIP, 9);
                for (int i = 0; i < kWaiting; ++i) {
                  const std::string text = "waited " + std::to_string(i);
                  if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(text)), to); !w) {
                    first = "write: " + w.error().Message();
                    co_return;
                  }
                }
                // The initiation came: the datagrams wait for its answer.
                char initiation[512];
                const bool came = co_await zelk::quic::testing::WaitUntil(
                    [&] { return ::recv(silent, initiation, sizeof initiation, 0) > 0; });
                first = came ? "" : "no initiation came";
              },
              [&](std::exception_ptr) { loop->stop(); });
          loop->run();
        }
        ::close(silent);
        if (!first.empty()) return "the first loop: " + first;

        WgServer wg(run, IfName("wgq"), 51820, "10.77.0.1", server, client.pub, scratch.path);
        if (!wg.Ok()) return "wireguard-go did not come up";
        const auto log = scratch.path / "received";
        PeerProcess echo(UdpRecordingEcho("10.77.0.1", 9, log));
        if (!echo.Started() || !WaitFor([] { return UdpEchoes("10.77.0.1", 9); })) return "the UDP echo did not come up";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // wireguard-go's 20 ms between initiations
        if (auto e = DatagramOnALoopThatEnds(**out, "10.77.0.1", 9, "after the end"); !e.empty())
          return "the next loop: " + e;
        if ((*out)->DevicesStarted() != 2) return fmt::format("{} devices were started", (*out)->DevicesStarted());
        std::string missing;
        WaitFor([&] {
          missing.clear();
          std::ifstream in(log);
          const std::string got((std::istreambuf_iterator<char>(in)), {});
          for (int i = 0; i < kWaiting; ++i)
            if (got.find("waited " + std::to_string(i) + "\n") == std::string::npos) missing += " " + std::to_string(i);
          return missing.empty();
        });
        if (!missing.empty()) return "the server never got the datagrams that waited:" + missing;
        return "";
      },
      {"ip link del " + IfName("wgq")});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::testing
