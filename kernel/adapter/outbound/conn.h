// The connections every adapter hands out: they pass all I/O straight to the connection they
// wrap (and tell the relay it may bypass them) and remember the chain of adapters and of
// provider names the connection went through, for the tracker and the UI.
#pragma once

#include "kernel/adapter/outbound/adapter.h"
#include "kernel/common/net/adapters.h"

namespace zelk::outbound {

// Wraps a stream an adapter dialled; its chain starts with the adapter. A stream that is not
// a plain socket gets emulated read deadlines first.
api::ConnPtr NewConn(netio::ConnPtr c, const api::ProxyAdapter& adapter);

// Wraps a packet connection an adapter opened; its chain starts with the adapter, ResolveUDP
// goes to the adapter's, and its local address is its own: network = the adapter's name,
// text = a random id of this connection (CustomLocalAddr below keeps the real one).
api::PacketConnPtr NewPacketConn(netio::PacketConnPtr pc, ProxyAdapter& adapter);

// The custom local address of a packet connection made by NewPacketConn (the real local
// address inside); nullopt for any other packet connection.
std::optional<net::CustomAddr> CustomLocalAddr(const netio::PacketConn& pc);

}  // namespace zelk::outbound
