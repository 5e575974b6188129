// The device's AmneziaWG wire, seen from a peer socket on loopback that speaks the other half
// with the handshake library: before its initiation the device sends the special packets in
// order (their fixed bytes and counter as written) and the junk datagrams in their sizes; the
// initiation has its prefix and a type from its range under MACs made over that type; a
// response framed the same way is taken, and the packet the stack sent arrives as a transport
// message behind its prefix, with a type from its range, and opens to the same bytes.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/wireguard/device.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/wireguard/crypto.h"
#include "kernel/transport/wireguard/session.h"

namespace zelk::outbound::wireguard {
namespace {

using namespace std::chrono_literals;

netio::PacketConnPtr LoopbackUdp(const boost::asio::any_io_executor& ex) {
  boost::asio::ip::udp::socket s(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return netio::NewUdpConn(std::move(s));
}

wg::Key RandomKey() {
  wg::Key k{};
  wg::RandomBytes(k);
  return k;
}

std::span<uint8_t> U(std::vector<std::byte>& b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }

TEST(WireGuardDevice, AmneziaWireFromSpecialPacketsToTransport) {
  const std::string outcome = zelk::testing::RunTask([]() -> netio::Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = LoopbackUdp(ex), client = LoopbackUdp(ex);
    const auto serverId = wg::Identity::FromPrivate(RandomKey());
    const auto clientKey = RandomKey();

    const Obfuscation o{
        .jc = 2,
        .jmin = 10,
        .jmax = 20,
        .s1 = 7,
        .s2 = 11,
        .s4 = 5,
        .h1 = {1000, 1999},
        .h2 = {2000, 2999},
        .h3 = {3000, 3999},
        .h4 = {4000, 4999},
        .special = {*wg::SpecialPacket::Parse("<b 0xdeadbeef><c>"), *wg::SpecialPacket::Parse("<rd 3>")}};

    DeviceConfig config;
    config.name = "awg";
    config.privateKey = clientKey;
    DevicePeer peer;
    peer.publicKey = serverId.publicKey;
    peer.endpoint = server->LocalAddr();
    peer.allowedIPs.push_back({boost::asio::ip::make_address("0.0.0.0"), 0});
    config.peers.push_back(peer);
    config.amnezia = o;

    tun::netstack::Options so;
    so.local.push_back({boost::asio::ip::make_address("10.0.0.2"), 32});
    so.mtu = 1408;
    so.headroom = wg::Session::kHeadroom + o.s4;
    so.tailroom = wg::Session::kTailroom;
    auto stack = tun::netstack::Stack::New(so);
    auto device = Device::Start(config, stack, client, ex);
    struct Closer {  // the device's tasks end with its socket and the stack
      std::shared_ptr<Device> d;
      std::shared_ptr<tun::netstack::Stack> s;
      netio::PacketConnPtr server;
      ~Closer() {
        d->Close();
        s->Close();
        (void)server->Close();
      }
    } closer{device, stack, server};

    const std::string payload = "through the tunnel";
    const auto from = netio::Addr::FromIP("udp", boost::asio::ip::make_address("10.0.0.2"), 4000);
    const auto to = netio::Addr::FromIP("udp", boost::asio::ip::make_address("10.9.9.9"), 53);
    if (auto s = stack->SendUDP(std::as_bytes(std::span(payload)), from, to); !s)
      co_return "send: " + s.error().Message();

    std::vector<std::byte> in(2048);
    auto next = [&]() -> netio::Task<Result<std::vector<std::byte>>> {
      (void)server->SetReadDeadline(Clock::now() + 10s);
      auto r = co_await server->ReadFrom(in);
      if (!r) co_return Fail(std::move(r.error()));
      co_return std::vector<std::byte>(in.begin(), in.begin() + static_cast<long>(r->n));
    };
    // The special packets, in order, then the junk.
    auto first = co_await next();
    if (!first) co_return "special 1: " + first.error().Message();
    const std::vector<uint8_t> want = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
    if (std::vector<uint8_t>(U(*first).begin(), U(*first).end()) != want) co_return "special 1 differs";
    auto second = co_await next();
    if (!second || second->size() != 3 || !std::isdigit(static_cast<int>((*second)[0]))) co_return "special 2 differs";
    for (int i = 0; i < o.jc; ++i) {
      auto junk = co_await next();
      if (!junk || junk->size() < 10 || junk->size() > 20)
        co_return "junk " + std::to_string(i) + " has the wrong size";
    }
    auto init = co_await next();
    if (!init || init->size() != o.s1 + wg::kInitiationSize) co_return "no initiation of its framed size";
    auto body = U(*init).subspan(o.s1);
    if (!o.h1.Contains(wg::ReadLE32(body, 0))) co_return "the initiation's type is outside h1";
    if (!wg::CheckMac1(serverId.publicKey, body)) co_return "mac1 does not cover the framed initiation";
    wg::WriteLE32(body, 0, wg::kTypeInitiation);
    auto opened = wg::OpenInitiation(serverId, body);
    if (!opened) co_return "the initiation does not open";

    // The response, framed as the device expects it.
    std::vector<std::byte> response(o.s2 + wg::kResponseSize);
    auto rbody = U(response).subspan(o.s2);
    const auto keys = wg::Respond(*opened, wg::Key{}, 77, rbody);
    wg::RandomBytes(U(response).first(o.s2));
    wg::WriteLE32(rbody, 0, 2500);
    wg::CookieJar jar(opened->peerPublic);
    jar.Stamp(rbody, Clock::now());
    if (auto w = co_await server->WriteTo(response, client->LocalAddr()); !w)
      co_return "respond: " + w.error().Message();

    wg::Session session(keys, false, Clock::now());
    for (;;) {
      auto m = co_await next();
      if (!m) co_return "no transport message: " + m.error().Message();
      if (m->size() < o.s4 + wg::kMinTransportSize) co_return "a short message after the response";
      auto t = U(*m).subspan(o.s4);
      if (!o.h4.Contains(wg::ReadLE32(t, 0))) co_return "the transport message's type is outside h4";
      wg::WriteLE32(t, 0, wg::kTypeTransport);
      auto plain = session.Open(t, Clock::now());
      if (!plain) co_return "the transport message does not open";
      if (plain->empty()) continue;  // a keepalive
      const std::string_view got(reinterpret_cast<const char*>(plain->data()), plain->size());
      if (got.find(payload) == std::string_view::npos) co_return "the packet lost its payload";
      co_return "";
    }
  });
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace zelk::outbound::wireguard
