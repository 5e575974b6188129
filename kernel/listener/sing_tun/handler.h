// The TUN inbound's flow handler: every TCP connection and UDP datagram the stack takes goes
// through it. DNS to a hijacked address is answered by the kernel's DNS service through the
// resolver facade; everything else gets the inbound's metadata and additions and goes to the
// tunnel. It also decides which echo requests the stack answers itself. Read-only after
// creation; called from many tasks and the stack's thread at once.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/listener/config/tun.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/tun/handler.h"

namespace zelk::listener::sing_tun {

class ListenerHandler final : public tun::Handler, public std::enable_shared_from_this<ListenerHandler> {
 public:
  struct Options {
    api::TunnelPtr tunnel;
    api::Type type = api::Type::Tun;
    inbound::Additions additions;
    std::vector<config::HijackAddr> dnsAddrPorts;
    std::vector<config::Prefix> inet4Address;
    std::vector<config::Prefix> inet6Address;
    bool disableICMPForwarding = false;
    boost::asio::any_io_executor executor;  // where hijacked datagrams are answered
  };
  explicit ListenerHandler(Options o);

  // The first entry equal to the destination, or an unspecified entry when the port is 53.
  bool ShouldHijackDns(const netio::IPAddr& address, uint16_t port) const;
  // The same handler reporting another inbound kind.
  std::shared_ptr<ListenerHandler> TypeMutation(api::Type type) const;

  netio::Task<void> NewConnection(netio::ConnPtr conn, netio::Addr source, netio::Addr destination) override;
  void NewPacket(tun::Datagram datagram) override;
  bool AnswerPing(const netio::IPAddr& source, const netio::IPAddr& destination) override;

  // The device prefixes or a fake-IP address: pings there are answered inside the stack.
  bool skipPingForwardingByAddr(const netio::IPAddr& address) const;

 private:
  api::MetadataPtr MetadataOf(api::NetWork network, const netio::Addr& source, const netio::Addr& destination,
                              const netio::Addr& in) const;
  // Holds the handler for as long as the connection runs.
  static netio::Task<void> Serve(std::shared_ptr<ListenerHandler> self, netio::ConnPtr conn, netio::Addr source,
                                 netio::Addr destination);
  // The record of a datagram from source to destination: the one of the datagram before it
  // on this thread when that had the same addresses.
  api::MetadataPtr flowMetadata(const netio::Addr& source, const netio::Addr& destination) const;
  Options o_;
  const uint64_t id_;  // tells the records of this handler from another's in a thread's cache
};

}  // namespace zelk::listener::sing_tun
