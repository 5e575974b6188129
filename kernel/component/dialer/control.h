// Control steps: operations the socket layer runs on a new raw socket after it is created and
// before it connects or binds (interface binding, routing mark, address reuse). Dialers and
// listen configurations carry one step each, a chain built by wrapping, so steps run in the
// order they were added and the first failure aborts the socket with its error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kernel/api/metadata.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/keepalive/keepalive.h"

namespace zelk::dialer {

// (context, network, address text, descriptor). The address is the remote "ip:port" when
// connecting and the local address as the caller gave it when listening.
using ControlFn =
    std::function<Result<void>(const Context& ctx, std::string_view network, std::string_view address, int fd)>;

// What a connect uses besides the address: the control chain, keep-alive and multipath TCP.
struct SocketDialer {
  ControlFn Control;
  keepalive::Settings KeepAlive;
  bool MultipathTCP = false;
};

// What a packet listen uses: its control chain (called with the background context).
struct ListenConfig {
  ControlFn Control;
  keepalive::Settings KeepAlive;
};

void addControlToDialer(SocketDialer& d, ControlFn step);
void addControlToListenConfig(ListenConfig& lc, ControlFn step);

// SO_BINDTODEVICE; skipped for addresses that are no global unicast (loopback, link-local,
// multicast, unspecified, limited broadcast).
ControlFn bindControl(std::string ifaceName);
// SO_MARK with the same skip rule.
ControlFn bindMarkToControl(int32_t mark);

void bindIfaceToDialer(const std::string& ifaceName, SocketDialer& d, std::string_view network,
                       const netio::IPAddr& destination);
Result<std::string> bindIfaceToListenConfig(const std::string& ifaceName, ListenConfig& lc, std::string_view network,
                                            std::string address, const api::AddrPort& rAddrPort);
void bindMarkToDialer(int32_t mark, SocketDialer& d, std::string_view network, const netio::IPAddr& destination);
void bindMarkToListenConfig(int32_t mark, ListenConfig& lc, std::string_view network, std::string_view address);
// SO_REUSEADDR and SO_REUSEPORT; no skip rule.
void addrReuseToListenConfig(ListenConfig& lc);

// For the raw ICMP sockets of ping forwarding: binds to the global interface (or the
// finder's choice for the destination) and sets the global mark, read when the step runs.
ControlFn ICMPControl(netio::IPAddr destination);

// Global unicast in the sense of the skip rule; a mapped address is judged as IPv4.
bool IsGlobalUnicast(const netio::IPAddr& ip);

}  // namespace zelk::dialer
