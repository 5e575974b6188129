/*
 * Asks the network behind an interface for its DNS servers with one broadcast, then waits for an
 * offer or the end of the context. ResolveDNSFromDHCP opens the socket, starts ReceiveOffer beside
 * itself and sends the request. The two share an Offer, whose waker carries 0 from the reader and
 * 1 from the context. Closing the socket on the way out ends a reader that is still waiting.
 */
#include "kernel/component/dhcp/dhcp.h"

#include <sys/socket.h>

#include <cstring>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/singleflight/latch.h"
#include "kernel/component/dhcp/message.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/iface/iface.h"

namespace zelk::dhcp {
namespace {

constexpr size_t kMaxDatagram = 576;
constexpr uint16_t kServerPort = 67;

netio::IPAddr Broadcast() { return boost::asio::ip::address_v4::broadcast(); }

Result<void> SetOption(int fd, int level, int name, const void* value, socklen_t len, const char* what) {
  if (::setsockopt(fd, level, name, value, len) != 0) return Failf("setsockopt {}: {}", what, std::strerror(errno));
  return {};
}

// Held by shared pointer because the reader may still be finishing after the resolver has
// returned.
struct Offer {
  std::optional<std::vector<netio::IPAddr>> servers;
  std::shared_ptr<notify::Waker> waker = notify::Waker::Make();
};

// Reads until the first offer of the transaction; the socket's close ends it.
netio::Task<void> ReceiveOffer(netio::PacketConnPtr conn, uint32_t xid, std::shared_ptr<Offer> offer) {
  std::vector<std::byte> buf(kMaxDatagram);
  for (;;) {
    auto got = co_await conn->ReadFrom(buf);
    if (!got) break;
    auto reply = DecodeReply(std::span(buf).first(got->n));
    // Broadcast replies meant for other clients arrive here too, so anything but an offer with our
    // transaction id is skipped.
    if (!reply || reply->messageType != msgtype::kOffer || reply->xid != xid) continue;
    auto servers = DNSServers(*reply);
    // Left unset when the offer names no server, which the resolver reports as ErrNoDNSOption.
    if (!servers.empty()) offer->servers = std::move(servers);
    break;
  }
  // Reached after a failed read as well, so the resolver is not left waiting for a reader that has
  // gone.
  offer->waker->Wake(0);
}

}  // namespace

Error ErrNotResponding() { return Error("DHCP not responding"); }
Error ErrNoDNSOption() { return Error("DNS option not found"); }

netio::Task<Result<netio::PacketConnPtr>> ListenDHCPClient(Context ctx, std::string ifaceName) {
  auto conn = co_await dialer::ListenPacket(ctx, "udp4", "255.255.255.255:68", api::AddrPort{Broadcast(), kServerPort},
                                            {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true)});
  if (!conn) co_return Fail(conn.error());
  // The dialer binds to an interface only for unicast local addresses; this socket needs the
  // binding all the more, and may send broadcasts.
  auto lease = (*conn)->NativeHandle();
  const int on = 1;
  auto set = SetOption(lease.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on, "SO_BROADCAST");
  if (set) {
    // Tried only after the first option succeeded, so the error returned is that of the first
    // failing call.
    set = SetOption(lease.Get(), SOL_SOCKET, SO_BINDTODEVICE, ifaceName.data(),
                    static_cast<socklen_t>(ifaceName.size()), ("SO_BINDTODEVICE " + ifaceName).c_str());
  }
  if (!set) {
    (void)(*conn)->Close();
    co_return Fail(set.error());
  }
  co_return std::move(*conn);
}

netio::Task<Result<std::vector<netio::IPAddr>>> ResolveDNSFromDHCP(Context ctx, std::string ifaceName) {
  auto conn = co_await ListenDHCPClient(ctx, ifaceName);
  if (!conn) co_return Fail(conn.error());
  // Closes the socket on each later exit, errors included.
  struct Closer {
    netio::PacketConnPtr c;
    ~Closer() { (void)c->Close(); }
  } closer{*conn};
  auto iface = co_await iface::ResolveInterface(ifaceName);
  if (!iface) co_return Fail(iface.error());
  const uint32_t xid = std::random_device{}();
  const uint8_t requested[] = {option::kSubnetMask, option::kRouter, option::kDomainName, option::kDomainNameServer};
  auto discover = EncodeDiscover(xid, (*iface)->HardwareAddr, requested);
  if (!discover) co_return Fail(discover.error());
  auto offer = std::make_shared<Offer>();
  singleflight::Spawn(co_await boost::asio::this_coro::executor, ReceiveOffer(*conn, xid, offer));
  auto sent = co_await (*conn)->WriteTo(*discover, netio::Addr::FromIP("udp", Broadcast(), kServerPort));
  if (!sent) co_return Fail(sent.error());
  auto stop = ctx.AfterFunc([w = offer->waker] { w->Wake(1); });
  const int won = co_await offer->waker->Wait();
  stop();
  if (won != 0) co_return Fail(ErrNotResponding());
  // Checked after the waker's value, because the servers are also unset when the context ended
  // first.
  if (!offer->servers) co_return Fail(ErrNoDNSOption());
  co_return std::move(*offer->servers);
}

}  // namespace zelk::dhcp
