// The outbound dialer: resolves the host of "host:port" (the caller's resolver, else the one
// for proxy server names), races the addresses by family and connects each with the
// process-wide and per-call socket settings (interface, routing mark, keep-alive, multipath
// TCP, Fast Open). Also opens unconnected UDP sockets with the same interface and mark rules.
// Everything here may be used from any number of tasks at once; the connections returned
// belong to the calling task's executor.
#pragma once

#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/dialer/options.h"
#include "kernel/component/dialer/settings.h"

namespace zelk::dialer {

// "invalided network stack"
Error ErrInvalidNetworkStack();

// network: "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6".
netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                                std::vector<Option> options = {});
// network "udp", "udp4" or "udp6"; address is the local address (usually "" or ":0");
// rAddrPort, which may be empty, only steers the interface choice.
netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                       api::AddrPort rAddrPort, std::vector<Option> options = {});

// A fixed option record; copies may be used from any number of tasks.
class Dialer final : public api::Dialer {
 public:
  Dialer() = default;
  explicit Dialer(option opt) : Opt(std::move(opt)) {}

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort rAddrPort) override;

  option Opt;
};

Dialer NewDialer(std::vector<Option> options = {});

}  // namespace zelk::dialer
