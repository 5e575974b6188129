/*
 * Turns dial requests into calls on a proxy adapter. proxyDialer does the real work: it describes
 * the target in fresh metadata, asks the adapter for a stream or a UDP session and, when
 * statistics are on, wraps the result in a tracker. byNameProxyDialer looks its proxy up for each
 * call and hands over to a temporary proxyDialer. SlowDownDialer and destinationDialer pass
 * requests on to the dialer they hold, the one through the throttle, the other after rewriting the
 * destination. Failures travel back as Result values.
 */
#include "kernel/component/proxydialer/proxydialer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "kernel/common/net/adapters.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/component/statistic/tracker.h"

namespace zelk::proxydialer {
namespace {

// typeid on the dereferenced pointer gives the dynamic type of the object and would throw on null,
// hence the early return. The demangled text is malloc memory, so it is copied into the string
// before the free; freeing null after a failed demangle does nothing.
std::string TypeName(const api::Tunnel* t) {
  if (t == nullptr) return "<nil>";
  const char* mangled = typeid(*t).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

api::MetadataPtr InnerMetadata() {
  auto md = std::make_shared<api::Metadata>();
  md->Type = api::Type::Inner;
  return md;
}

}  // namespace

proxyDialer::proxyDialer(api::ProxyAdapterPtr proxy, bool statistic, statistic::ManagerPtr manager)
    : proxy_(std::move(proxy)), statistic_(statistic), manager_(std::move(manager)) {}

netio::Task<Result<netio::ConnPtr>> proxyDialer::DialContext(Context ctx, std::string network, std::string address) {
  auto md = InnerMetadata();
  if (auto r = md->SetRemoteAddress(address); !r) co_return Fail(r.error());
  // Any text containing "udp" takes the session path, so "udp4" does too; the rest, such as "tcp",
  // becomes a stream.
  if (network.find("udp") == std::string::npos) {
    auto conn = co_await proxy_->DialContext(ctx, md);
    if (!conn) co_return Fail(conn.error());
    if (!statistic_) co_return netio::ConnPtr(*conn);
    co_return netio::ConnPtr(statistic::NewTCPTracker(*conn, manager_, md, nullptr, 0, 0, false));
  }
  auto pc = co_await listenPacket(ctx, md);
  if (!pc) co_return Fail(pc.error());
  // DstIP is still empty when the address held a host name. The session has to be open first
  // because it does the resolving itself, and from here on a failure must close it before
  // returning.
  if (!md->DstIP) {
    if (auto r = co_await (*pc)->ResolveUDP(ctx, md); !r) {
      (void)(*pc)->Close();
      co_return Fail(r.error());
    }
  }
  auto to = md->UDPAddr();
  if (!to) {
    (void)(*pc)->Close();
    co_return Fail(Error("udp addr invalid"));
  }
  co_return netio::ConnPtr(net::NewBindPacketConn(packet::NewEnhancePacketConn(*pc), *to));
}

netio::Task<Result<netio::PacketConnPtr>> proxyDialer::ListenPacket(Context ctx, std::string network, std::string,
                                                                    api::AddrPort rAddrPort) {
  // Stricter than DialContext: the text must begin with "udp", and anything else is refused before
  // the adapter is asked.
  if (!network.starts_with("udp")) {
    co_return Failf("proxyDialer only support udp network, but got: {}", network);
  }
  auto md = InnerMetadata();
  md->DstIP = rAddrPort.Addr;
  md->DstPort = rAddrPort.Port;
  auto pc = co_await listenPacket(std::move(ctx), md);
  if (!pc) co_return Fail(pc.error());
  co_return netio::PacketConnPtr(*pc);
}

netio::Task<Result<api::PacketConnPtr>> proxyDialer::listenPacket(Context ctx, api::MetadataPtr metadata) {
  // Set before the adapter sees the metadata. The object is shared with the caller, so the change
  // shows there as well.
  metadata->NetWork = api::NetWork::UDP;
  auto pc = co_await proxy_->ListenPacketContext(std::move(ctx), metadata);
  if (!pc) co_return Fail(pc.error());
  if (!statistic_) co_return *pc;
  co_return api::PacketConnPtr(statistic::NewUDPTracker(*pc, manager_, metadata, nullptr, 0, 0, false));
}

// Runs again for each dial, so a proxy replaced under the same name is picked up by the next call.
// The cast gives null both for a missing tunnel and for one of another type. The local map pointer
// keeps the map alive while the iterator is used, and a null entry counts as not found.
Result<std::shared_ptr<proxyDialer>> byNameProxyDialer::current() const {
  auto* t = dynamic_cast<const Tunnel*>(tunnel_.get());
  if (t == nullptr) {
    return Failf("tunnel is invalid, must be proxydialer.Tunnel, but got: {}", TypeName(tunnel_.get()));
  }
  auto proxies = t->Proxies();
  if (proxies) {
    if (auto it = proxies->find(proxy_name_); it != proxies->end() && it->second) {
      return std::make_shared<proxyDialer>(it->second, true, t->Manager());
    }
  }
  return Failf("proxyName[{}] not found", proxy_name_);
}

netio::Task<Result<netio::ConnPtr>> byNameProxyDialer::DialContext(Context ctx, std::string network,
                                                                   std::string address) {
  // Held in this coroutine's frame until the await ends, since the inner coroutine runs on that
  // temporary dialer.
  auto d = current();
  if (!d) co_return Fail(d.error());
  co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
}

netio::Task<Result<netio::PacketConnPtr>> byNameProxyDialer::ListenPacket(Context ctx, std::string network,
                                                                          std::string address,
                                                                          api::AddrPort rAddrPort) {
  auto d = current();
  if (!d) co_return Fail(d.error());
  co_return co_await (*d)->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
}

netio::Task<Result<netio::ConnPtr>> SlowDownDialer::DialContext(Context ctx, std::string network, std::string address) {
  // The lambda captures by reference, which holds because the parameters live in this frame during
  // the await. It copies them instead of moving, so calling it again would still find them intact.
  co_return co_await slowdown::Do(*Slowdown, ctx, [&] { return Dialer->DialContext(ctx, network, address); });
}

netio::Task<Result<netio::PacketConnPtr>> SlowDownDialer::ListenPacket(Context ctx, std::string network,
                                                                       std::string address, api::AddrPort rAddrPort) {
  co_return co_await slowdown::Do(*Slowdown, ctx,
                                  [&] { return Dialer->ListenPacket(ctx, network, address, rAddrPort); });
}

netio::Task<Result<netio::ConnPtr>> destinationDialer::DialContext(Context ctx, std::string network,
                                                                   Destination destination) {
  const std::string host = destination.IP ? api::IPString(destination.IP) : destination.Domain;
  co_return co_await cDialer->DialContext(std::move(ctx), std::move(network),
                                          netio::JoinHostPort(host, destination.Port));
}

netio::Task<Result<netio::PacketConnPtr>> destinationDialer::ListenPacket(Context ctx, Destination destination) {
  api::AddrPort remote;
  // With only a domain, remote stays empty and the port is left out too.
  if (destination.IP) remote = api::AddrPort{destination.IP, destination.Port};
  co_return co_await cDialer->ListenPacket(std::move(ctx), "udp", "", remote);
}

std::shared_ptr<proxyDialer> New(api::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

// Accepts any kernel tunnel; whether it offers proxies by name is checked in current() at dial
// time, not here.
std::shared_ptr<byNameProxyDialer> NewByName(std::string proxyName, api::TunnelPtr tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

std::shared_ptr<destinationDialer> NewDestinationDialer(DialerPtr dialer) {
  return std::make_shared<destinationDialer>(std::move(dialer));
}

}  // namespace zelk::proxydialer
