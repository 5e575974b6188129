// Helpers the protocol adapters share: the SOCKS form of a destination, the XUDP session id
// and the resolution of hosts by an outbound's address-family preference.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/api/enums.h"
#include "kernel/api/metadata.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::outbound {

// ATYP, address and port as SOCKS5 writes them (RFC 1928 5): 3 + length + host, 1 + IPv4 or
// 4 + IPv6, then the port big-endian; 3 and a zero length with neither host nor IP. A host
// longer than 255 bytes is cut to 255.
std::vector<std::byte> serializesSocksAddr(const api::Metadata& metadata);

// The XUDP global id of a UDP session, the same for the VMess and VLESS outbounds: the
// little-endian bytes of the process's hash of the valid source "ip:port"; zero without a
// valid source.
std::array<std::byte, 8> XUDPGlobalID(const api::Metadata& metadata);

// One address of the host by preference: IPv4 only, IPv6 only, IPv6 first, else IPv4 first.
// The lookup's error comes back unchanged.
resolver::Task<Result<netio::IPAddr>> resolveIPWithResolver(Context ctx, std::string host, api::DNSPrefer prefer,
                                                            resolver::ResolverPtr r);

// "host:port" resolved with the proxy-server resolver (IP4P-converted when that switch is on)
// into a UDP address. `network` is not used.
resolver::Task<Result<netio::Addr>> resolveUDPAddr(Context ctx, std::string network, std::string address,
                                                   api::DNSPrefer prefer);

}  // namespace zelk::outbound
