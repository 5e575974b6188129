#include "kernel/adapter/outbound/wireguard/stack_dial.h"

#include "kernel/adapter/outbound/util.h"
#include "kernel/common/net/notify/notify.h"

namespace zelk::outbound::wireguard {

namespace {
resolver::ResolverPtr Pick(const resolver::ResolverPtr& own) { return own ? own : resolver::MainResolverHook.Load(); }
}  // namespace

netio::Task<Result<netio::ConnPtr>> DialStackTCP(Context ctx, tun::netstack::Stack& stack, const api::Metadata& metadata,
                                                 api::DNSPrefer prefer, resolver::ResolverPtr own) {
  netio::IPAddr ip;
  boost::system::error_code literal;
  const bool byHost = !metadata.Host.empty() && (own || !metadata.DstIP);
  if (!byHost && metadata.DstIP) {
    ip = api::Unmap(*metadata.DstIP);
  } else if (auto parsed = boost::asio::ip::make_address(metadata.Host, literal); !literal) {
    ip = api::Unmap(parsed);
  } else {
    auto resolved = co_await resolveIPWithResolver(ctx, metadata.Host, prefer, Pick(own));
    if (!resolved) co_return Fail(std::move(resolved.error()));
    ip = api::Unmap(*resolved);
  }
  auto abort = notify::Signal::Make();
  auto stop = ctx.AfterFunc([abort] { abort->Close(); });
  auto c = co_await stack.DialTCP(netio::Addr::FromIP("tcp", ip, metadata.DstPort), abort);
  stop();
  if (!c) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    co_return Fail(std::move(c.error()));
  }
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return std::move(*c);
}

netio::Task<Result<void>> ResolveStackUDP(Context ctx, api::Metadata& metadata, api::DNSPrefer prefer,
                                          resolver::ResolverPtr own) {
  if ((metadata.DstIP && !own) || metadata.Host.empty()) co_return Result<void>{};
  // A query of the in-tunnel name servers themselves is not sent back to them.
  if (metadata.DstIP && metadata.Type == api::Type::Inner) co_return Result<void>{};
  auto ip = co_await resolveIPWithResolver(std::move(ctx), metadata.Host, prefer, Pick(own));
  if (!ip) co_return Failf("can't resolve ip: {}", ip.error());
  metadata.DstIP = *ip;
  co_return Result<void>{};
}

}  // namespace zelk::outbound::wireguard
