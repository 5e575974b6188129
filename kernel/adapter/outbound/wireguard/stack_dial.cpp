/*
 * Turns a flow's metadata into a destination address and opens TCP connections to it on a tunnel
 * stack. DialStackTCP chains the two steps, handing the address from StackDestination and the
 * metadata's port to DialStackAddr. ResolveStackUDP makes a similar choice for UDP, but writes the
 * address into the metadata instead of returning it.
 */
#include "kernel/adapter/outbound/wireguard/stack_dial.h"

#include "kernel/adapter/outbound/util.h"
#include "kernel/common/net/notify/notify.h"

namespace zelk::outbound::wireguard {

namespace {
resolver::ResolverPtr Pick(const resolver::ResolverPtr& own) { return own ? own : resolver::MainResolverHook.Load(); }
}  // namespace

netio::Task<Result<netio::IPAddr>> StackDestination(Context ctx, const api::Metadata& metadata, api::DNSPrefer prefer,
                                                    resolver::ResolverPtr own) {
  boost::system::error_code literal;
  const bool byHost = !metadata.Host.empty() && (own || !metadata.DstIP);
  if (!byHost && metadata.DstIP) co_return api::Unmap(*metadata.DstIP);
  // A host that is an IP literal needs no query.
  if (auto parsed = boost::asio::ip::make_address(metadata.Host, literal); !literal) co_return api::Unmap(parsed);
  auto resolved = co_await resolveIPWithResolver(std::move(ctx), metadata.Host, prefer, Pick(own));
  if (!resolved) co_return Fail(std::move(resolved.error()));
  co_return api::Unmap(*resolved);
}

netio::Task<Result<netio::ConnPtr>> DialStackAddr(Context ctx, tun::netstack::Stack& stack, netio::IPAddr ip,
                                                  uint16_t port) {
  auto abort = notify::Signal::Make();
  // The callback holds its own reference to the signal, so it stays valid whichever of the dial
  // and the context ends first.
  auto stop = ctx.AfterFunc([abort] { abort->Close(); });
  auto c = co_await stack.DialTCP(netio::Addr::FromIP("tcp", ip, port), abort);
  stop();
  if (!c) {
    // Once the context has ended, its error is reported in place of the dial's, which may only
    // reflect the abort.
    if (auto e = ctx.Err()) co_return Fail(*e);
    co_return Fail(std::move(c.error()));
  }
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return std::move(*c);
}

netio::Task<Result<netio::ConnPtr>> DialStackTCP(Context ctx, tun::netstack::Stack& stack,
                                                 const api::Metadata& metadata, api::DNSPrefer prefer,
                                                 resolver::ResolverPtr own) {
  auto ip = co_await StackDestination(ctx, metadata, prefer, std::move(own));
  if (!ip) co_return Fail(std::move(ip.error()));
  co_return co_await DialStackAddr(std::move(ctx), stack, *ip, metadata.DstPort);
}

netio::Task<Result<void>> ResolveStackUDP(Context ctx, api::Metadata& metadata, api::DNSPrefer prefer,
                                          resolver::ResolverPtr own) {
  if ((metadata.DstIP && !own) || metadata.Host.empty()) co_return Result<void>{};
  // A query of the in-tunnel name servers themselves is not sent back to them.
  if (metadata.DstIP && metadata.Type == api::Type::Inner) co_return Result<void>{};
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata.Host, prefer, Pick(own));
  if (!ip) co_return Failf("can't resolve ip: {}", ip.error());
  // Stored as resolved: unlike StackDestination, this path does not unmap an IPv4-mapped address.
  metadata.DstIP = *ip;
  co_return Result<void>{};
}

}  // namespace zelk::outbound::wireguard
