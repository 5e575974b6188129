// The Shadowsocks method of an outbound: the cipher chosen by its exact name, and the client
// side of the protocol on top of it: a stream to a destination (the destination's SOCKS form
// in front of the first payload) and datagrams that each carry their destination.
#pragma once

#include <memory>
#include <string_view>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::outbound::shadowsocks {

class Method {
 public:
  // A name outside the accepted list fails with "unknown method: <name>"; an accepted name
  // the cipher library cannot build gives the library's error.
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password);
  explicit Method(zelk::shadowsocks::core::CipherPtr cipher) : cipher_(std::move(cipher)) {}

  // The request header goes out with the first write (nothing is sent before it); the
  // connection reports NeedHandshake until then.
  netio::ConnPtr DialEarlyConn(netio::ConnPtr conn, socks5::Addr destination) const;
  // Writes the request header now.
  netio::Task<Result<netio::ConnPtr>> DialConn(netio::ConnPtr conn, socks5::Addr destination) const;
  // Every datagram goes to `server`, its real destination inside; reads report the
  // destination the server put in front of each datagram.
  packet::EnhancePacketConnPtr DialPacketConn(netio::PacketConnPtr pc, netio::Addr server) const;

 private:
  zelk::shadowsocks::core::CipherPtr cipher_;
};

using MethodPtr = std::shared_ptr<const Method>;

}  // namespace zelk::outbound::shadowsocks
