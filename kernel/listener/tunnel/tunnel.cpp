/*
 * Binds a local socket first and parses the fixed target second, then starts a loop that labels
 * whatever arrives with that target and hands it to the tunnel. TCP connections each run in their
 * own coroutine, and datagrams become packet objects that remember their sender for replies. Both
 * kinds share the rule for a forced proxy, applied once at start and reused for all traffic.
 */
#include "kernel/listener/tunnel/tunnel.h"

#include "kernel/listener/inbound/metadata.h"

namespace zelk::listener::tunnel {
namespace {

// One datagram of a forward; replies go back to its sender from the forward's socket.
class packet final : public api::UDPPacketInAddr {
 public:
  packet(netio::PacketConnPtr pc, boost::asio::any_io_executor ex, netio::Addr rAddr, buf::Buffer payload)
      : pc_(std::move(pc)), ex_(std::move(ex)), r_addr_(std::move(rAddr)), payload_(std::move(payload)) {}
  std::span<const std::byte> Data() const override { return payload_.Bytes(); }
  // Releases only the payload. The socket and sender address stay, so replies can still be written
  // after a drop.
  void Drop() override { payload_ = buf::Buffer(); }
  netio::Addr LocalAddr() const override { return r_addr_; }
  netio::Addr InAddr() const override { return pc_->LocalAddr(); }
  // Whatever source the tunnel names, the reply leaves from the forward's own socket.
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr) override {
    return listener::common::SendTo(pc_, ex_, b, r_addr_);
  }

 private:
  netio::PacketConnPtr pc_;
  boost::asio::any_io_executor ex_;
  netio::Addr r_addr_;
  buf::Buffer payload_;
};

// The forced proxy goes in front of the caller's additions: with a proxy and additions {a, b} the
// result is {proxy, a, b}. An empty name leaves the list as it was.
inbound::Additions WithProxy(const std::string& proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  inbound::Additions out{inbound::WithSpecialProxy(proxy)};
  for (auto& a : additions) out.push_back(std::move(a));
  return out;
}

// A coroutine of its own with its arguments by value: the connection outlives the accept loop.
netio::Task<void> serve(api::TunnelPtr tunnel, socks5::Addr target, std::shared_ptr<const inbound::Additions> additions,
                        netio::ConnPtr conn) {
  auto [c, metadata] = inbound::NewSocket(target, std::move(conn), api::Type::Tunnel, *additions);
  co_await tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const std::string& addr, const std::string& target, const std::string& proxy,
                                      inbound::ListenConfig& lc, api::TunnelPtr tunnel, inbound::Additions additions) {
  // Listening comes before parsing, so a record with both a busy address and a bad target reports
  // the listen error. It also means that the socket has to be closed by hand when the target is
  // refused.
  auto l = lc.Listen(Context(), "tcp", addr);
  if (!l) return Fail(l.error());
  auto t = socks5::ParseAddr(target);
  if (!t) {
    (void)(*l)->Close();
    return Failf("invalid target address {}", target);
  }
  auto out = std::make_shared<Listener>(*l, addr);
  // One immutable list for all connections; each coroutine holds a reference, so it stays valid
  // after the accept loop has gone.
  auto shared = std::make_shared<const inbound::Additions>(WithProxy(proxy, std::move(additions)));
  listener::common::StartAcceptLoop(lc.Executor(), *l, out->Closed(),
                                    [tunnel, target = std::move(*t), shared](netio::ConnPtr conn) {
                                      return serve(tunnel, target, shared, std::move(conn));
                                    });
  return out;
}

Result<std::shared_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target, const std::string& proxy,
                                           inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                           inbound::Additions additions) {
  auto pc = lc.ListenPacket(Context(), "udp", addr);
  if (!pc) return Fail(pc.error());
  auto t = socks5::ParseAddr(target);
  if (!t) {
    (void)(*pc)->Close();
    return Failf("invalid target address {}", target);
  }
  auto out = std::make_shared<PacketConn>(*pc, addr);
  auto ex = lc.Executor();
  listener::common::StartReadLoop(
      *pc, ex, out->Closed(),
      [pc = std::weak_ptr<netio::PacketConn>(*pc), ex, tunnel, target = std::move(*t),
       additions = WithProxy(proxy, std::move(additions))](buf::Buffer data, netio::Addr from) {
        auto socket = pc.lock();
        if (!socket) return;
        // The packet takes the strong reference, which keeps the socket object in existence for
        // replies as long as the tunnel holds the packet.
        auto p = std::make_shared<packet>(std::move(socket), ex, std::move(from), std::move(data));
        auto [pkt, metadata] = inbound::NewPacket(target, std::move(p), api::Type::Tunnel, additions);
        tunnel->HandleUDPPacket(std::move(pkt), std::move(metadata));
      });
  return out;
}

}  // namespace zelk::listener::tunnel
