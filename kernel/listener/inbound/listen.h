// The one way the kernel's inbounds, DNS server and control interface open listening
// sockets: the kernel-wide inbound settings (TCP Fast Open, multipath TCP, keep-alive of
// accepted connections) plus a routing mark of its own, after the listen address has been
// checked ("localhost" is the loopback address; any other host must be an IP literal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/listener.h"

namespace zelk::listener::inbound {

// The process-wide inbound flags, read at every Listen.
void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
bool MPTCP();

class ListenConfig final : public api::InboundListenConfig {
 public:
  // Sockets live on `ex`; accepted connections on fresh strands of it.
  ListenConfig(boost::asio::any_io_executor ex, int32_t routeMark);

  void SetRouteMark(int32_t mark) { route_mark_ = mark; }
  int32_t RouteMark() const { return route_mark_; }
  const boost::asio::any_io_executor& Executor() const { return ex_; }

  Result<std::shared_ptr<netio::TcpListener>> Listen(const Context& ctx, const std::string& network,
                                                     const std::string& address) override;
  // One socket per I/O thread behind the executor, each keeping the connections it accepts on
  // its thread (see ListenTCPSockets); one socket as Listen without several I/O threads.
  Result<std::vector<std::shared_ptr<netio::TcpListener>>> ListenPerThread(const Context& ctx,
                                                                           const std::string& address);
  Result<netio::PacketConnPtr> ListenPacket(const Context& ctx, const std::string& network,
                                            const std::string& address) override;
  // Up to `most` UDP sockets on one port, one per I/O thread behind the executor, each on a
  // strand of its thread (see ListenUDPSockets); one socket on the executor without several
  // I/O threads.
  struct PacketSocket {
    boost::asio::any_io_executor executor;
    netio::PacketConnPtr pc;
  };
  Result<std::vector<PacketSocket>> ListenPacketPerThread(const std::string& network, const std::string& address,
                                                          size_t most);

 private:
  boost::asio::any_io_executor ex_;
  int32_t route_mark_ = 0;
};
using ListenConfigPtr = std::shared_ptr<ListenConfig>;

ListenConfigPtr NewListenConfig(boost::asio::any_io_executor ex, int32_t routeMark);

// The address as it will be listened on: "localhost" becomes 127.0.0.1 ([::1] for the "6"
// networks); a host that is neither empty nor an IP literal fails with "invalid network
// address: %s". Other networks are passed unchanged.
Result<std::string> preResolve(const std::string& network, const std::string& address);

}  // namespace zelk::listener::inbound
