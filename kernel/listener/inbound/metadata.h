// The metadata of what an inbound accepted: a TCP connection or a datagram whose target came
// in SOCKS form, a plain HTTP proxy request or a CONNECT request. The builders run in the
// caller's task, keep no state, never fail, and apply the listener's additions last so that
// they override whatever the builder derived.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "kernel/api/metadata.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/netio/conn.h"
#include "kernel/listener/inbound/addition.h"

namespace zelk::listener::inbound {

// The destination of a SOCKS-form target; an unknown type byte gives none (port 0).
api::MetadataPtr parseSocksAddr(std::span<const std::byte> target);
// The destination of a request URL's authority; port 80 when none is given.
api::MetadataPtr parseHTTPAddr(std::string_view authority);

std::pair<netio::ConnPtr, api::MetadataPtr> NewSocket(std::span<const std::byte> target, netio::ConnPtr conn,
                                                      api::Type type, const Additions& additions);
std::pair<api::UDPPacketPtr, api::MetadataPtr> NewPacket(std::span<const std::byte> target, api::UDPPacketPtr packet,
                                                         api::Type type, const Additions& additions);
// The client connection gives the addresses; `conn` is what is handed over.
std::pair<netio::ConnPtr, api::MetadataPtr> NewHTTP(std::span<const std::byte> target, const netio::Conn& source,
                                                    netio::ConnPtr conn, const Additions& additions);
// `authority` is the host part of the CONNECT request's URL.
std::pair<netio::ConnPtr, api::MetadataPtr> NewHTTPS(std::string_view authority, netio::ConnPtr conn,
                                                     const Additions& additions);

}  // namespace zelk::listener::inbound
