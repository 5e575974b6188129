// The sniffing dispatcher as the tunnel calls it: the sniffers of the configuration behind one
// switch, for the first bytes of a connection and the first datagrams of a UDP session. The
// component group's dispatcher implements it; the configuration apply installs it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/metadata.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/net/buffered.h"

namespace zelk::api::sniffer {

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool Enable() const = 0;
  // True when it read a domain from the first bytes and put it into the metadata; it may
  // peek the connection.
  virtual netio::Task<bool> TCPSniff(net::BufferedConnPtr conn, Metadata& metadata) = 0;
  // The sender for a new NAT entry: the given one, or a wrapper whose DoSniff sniffs QUIC from
  // the first datagrams.
  virtual PacketSenderPtr UDPSniff(PacketAdapterPtr packet, PacketSenderPtr sender) = 0;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

}  // namespace zelk::api::sniffer
