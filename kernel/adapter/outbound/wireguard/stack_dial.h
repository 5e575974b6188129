// What the layer-3 outbounds (WireGuard, MASQUE, ZeroTier) share of their connections on a tunnel stack:
// the TCP dial by the destination's address or, with name servers inside the tunnel, by its
// host name resolved there, and the resolution of UDP destinations.
#pragma once

#include <memory>

#include "kernel/api/metadata.h"
#include "kernel/common/context/context.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/tun/netstack/stack.h"

namespace zelk::outbound::wireguard {

// `own` is the outbound's in-tunnel resolver or null (the kernel's main one then resolves). A
// host name is resolved through `own` even when an address is known. The context's end
// aborts the dial with its error; "conn is nil" for a dial that gave nothing.
netio::Task<Result<netio::ConnPtr>> DialStackTCP(Context ctx, tun::netstack::Stack& stack,
                                                 const api::Metadata& metadata, api::DNSPrefer prefer,
                                                 resolver::ResolverPtr own);

// The two halves of DialStackTCP, for an outbound that picks its stack by the destination:
// the address the dial goes to (IPv4-mapped addresses as IPv4), and the dial to it.
netio::Task<Result<netio::IPAddr>> StackDestination(Context ctx, const api::Metadata& metadata, api::DNSPrefer prefer,
                                                    resolver::ResolverPtr own);
netio::Task<Result<netio::ConnPtr>> DialStackAddr(Context ctx, tun::netstack::Stack& stack, netio::IPAddr ip,
                                                  uint16_t port);

// Fills the destination address of a UDP flow that has none, or, with `own`, resolves its host
// name there ("can't resolve ip: %w"); the in-tunnel name servers' own queries stay as they are.
netio::Task<Result<void>> ResolveStackUDP(Context ctx, api::Metadata& metadata, api::DNSPrefer prefer,
                                          resolver::ResolverPtr own);

}  // namespace zelk::outbound::wireguard
