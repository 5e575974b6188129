// One query and its reply over an open connection, shared by the upstreams that speak plain
// DNS framing: a datagram each way, or the two-byte length prefix of DNS over TCP (and TLS).
#pragma once

#include "kernel/common/netio/conn.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/client.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::dns {

// Bounded by 5 s from its start (the connection's deadline); a reply of another id is
// skipped on UDP and is "dns: id mismatch" on a stream.
Task<Result<Msg>> ExchangeOver(netio::Conn& conn, const Msg& query, bool udp);

}  // namespace zelk::dns
