// The socket layer of the dialer: opens a socket, runs the control chain and keep-alive on it,
// then connects (or binds) it under a context. Sockets live on the awaiting task's executor.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/dialer/control.h"

namespace zelk::dialer {

// network "tcp*" gives a TCP stream, "udp*" a connected datagram socket seen as a stream.
netio::Task<Result<netio::ConnPtr>> ConnectSocket(Context ctx, SocketDialer d, std::string network, netio::IPAddr ip,
                                                  uint16_t port);

// The Fast Open connect: no data is a plain connect; a network other than tcp/tcp4/tcp6
// connects and then writes; otherwise the data goes out with the opening handshake
// (TCP_FASTOPEN_CONNECT), or right after it when the peer has no cookie for us yet.
netio::Task<Result<netio::ConnPtr>> FastOpenConnect(Context ctx, SocketDialer d, std::string network, netio::IPAddr ip,
                                                    uint16_t port, std::span<const std::byte> data);

// A UDP socket bound to address ("", ":0", "ip:port"); with no IP given the family follows
// the network, else the remote's (IPv4 when there is none).
netio::Task<Result<netio::PacketConnPtr>> ListenUDP(ListenConfig lc, std::string network, std::string address,
                                                    std::optional<netio::IPAddr> remote);

}  // namespace zelk::dialer
