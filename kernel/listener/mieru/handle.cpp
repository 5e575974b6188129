/*
 * Feeds an accepted mieru session into the tunnel. A CONNECT passes the session itself on as the
 * stream and waits for the tunnel, while a UDP ASSOCIATE stays in a read loop that wraps every
 * decoded datagram in a Packet. Each Packet shares ownership of the session's packet connection,
 * so a reply can be written later, independently of the loop, but always by way of the session's
 * strand.
 */
#include "kernel/listener/mieru/handle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/packet/packet.h"
#include "kernel/listener/inbound/metadata.h"
#include "kernel/transport/mieru/associate.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::listener::mieru {
namespace {

namespace proto = zelk::mieru;

// One datagram of a UDP ASSOCIATE session. Replies are SOCKS5 datagrams on the session, written
// on the strand that reads it (the session's socket lives there).
class Packet final : public api::UDPPacketInAddr {
 public:
  // The payload is a view into the bytes that data owns, so both are stored together and the move
  // must leave those bytes in place.
  Packet(packet::EnhancePacketConnPtr pc, boost::asio::any_io_executor strand, netio::Addr addr, buf::Buffer data,
         std::span<const std::byte> payload)
      : pc_(std::move(pc)),
        strand_(std::move(strand)),
        addr_(std::move(addr)),
        data_(std::move(data)),
        payload_(payload) {}
  std::span<const std::byte> Data() const override { return payload_; }
  // The view is cleared along with the buffer, so Data() turns empty instead of dangling. The
  // connection and address stay, so WriteBack still works after Drop.
  void Drop() override {
    payload_ = {};
    data_ = buf::Buffer();
  }
  netio::Addr LocalAddr() const override { return addr_; }
  netio::Addr InAddr() const override { return pc_->LocalAddr(); }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr from) override {
    auto socks = socks5::ParseAddrToSocksAddr(from);
    if (!socks) co_return Fail(Error("address is invalid"));
    auto datagram = socks5::EncodeUDPPacket(*socks, b);
    if (!datagram) co_return Fail(datagram.error());
    // The tunnel may call from another executor, so the write is spawned on the session's strand
    // and its result awaited here.
    co_return co_await boost::asio::co_spawn(strand_, Send(pc_, std::move(*datagram), addr_),
                                             boost::asio::use_awaitable);
  }

 private:
  // The parameters are taken by value so that the coroutine frame owns the connection and the
  // bytes until WriteTo finishes.
  static netio::Task<Result<size_t>> Send(packet::EnhancePacketConnPtr pc, std::vector<std::byte> d, netio::Addr to) {
    co_return co_await pc->WriteTo(d, to);
  }
  packet::EnhancePacketConnPtr pc_;
  boost::asio::any_io_executor strand_;
  netio::Addr addr_;
  buf::Buffer data_;
  std::span<const std::byte> payload_;
};

// These errors mean that the session is over. The read loop skips any other error and waits for
// the next datagram.
bool EndsTheStream(const Error& e) {
  return e.Is(ErrorKind::kEof) || e.Is(ErrorKind::kUnexpectedEof) || e.Is(ErrorKind::kClosedPipe) ||
         e.Is(ErrorKind::kClosed);
}

}  // namespace

netio::Task<void> Handle(proto::SessionPtr conn, api::TunnelPtr tunnel, proto::Request request,
                         zelk::listener::inbound::Additions additions) {
  if (auto r = co_await proto::WriteSuccessReply(*conn); !r) {
    (void)conn->Close();
    co_return;
  }
  if (request.command == proto::kCommandConnect) {
    // The user goes first, so that the listener's additions still override it.
    zelk::listener::inbound::Additions withUser = additions;
    withUser.insert(withUser.begin(), zelk::listener::inbound::WithInUser(conn->User()));
    auto [c, m] = zelk::listener::inbound::NewSocket(request.target, conn, api::Type::Mieru, withUser);
    co_await tunnel->HandleTCPConn(std::move(c), std::move(m));
    co_return;
  }
  if (request.command != proto::kCommandUDPAssociate) co_return;
  const netio::Addr source = conn->RemoteAddr();
  auto pc = packet::NewEnhancePacketConn(std::make_shared<proto::FramedPacketConn>(conn));
  // The coroutine's own executor is the one that reads the session, so handing it to each Packet
  // keeps reads and replies from overlapping.
  auto strand = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (!d) {
      if (EndsTheStream(d.error())) break;
      continue;
    }
    auto bytes = d->data.IsNull() ? std::span<const std::byte>() : std::span<const std::byte>(d->data.Bytes());
    auto u = socks5::DecodeUDPPacket(bytes);
    if (!u) break;
    // An owned copy, so the target does not depend on the buffer that the next line moves into the
    // Packet.
    const socks5::Addr target(u->addr.begin(), u->addr.end());
    auto p = std::make_shared<Packet>(pc, strand, source, std::move(d->data), u->payload);
    auto [packet, metadata] = zelk::listener::inbound::NewPacket(target, p, api::Type::Mieru, additions);
    // Nothing is awaited here, so the loop goes on to the next datagram while the tunnel still
    // holds this one.
    tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
}

}  // namespace zelk::listener::mieru
