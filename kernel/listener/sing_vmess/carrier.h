// What VMess streams may arrive on besides TCP: mKCP conversations on a UDP socket, and mekya
// (mKCP carried in HTTP requests) above the listener's security layer.
#pragma once

#include <memory>
#include <string>

#include "kernel/common/netio/tcp.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/transport/mekya/config.h"
#include "kernel/transport/mkcp/config.h"

namespace zelk::listener::sing_vmess {

// A UDP socket on `addr` serving mKCP, as a stream listener; the socket is closed when the mKCP
// settings are refused (their error is returned).
Result<std::shared_ptr<netio::TcpListener>> ListenMKCP(inbound::ListenConfig& lc, const std::string& addr,
                                                       const mkcp::Config& cfg);

// The mekya server on the streams of `secured`.
Result<std::shared_ptr<netio::TcpListener>> ListenMekya(const boost::asio::any_io_executor& ex,
                                                        std::shared_ptr<netio::TcpListener> secured,
                                                        const mekya::Config& cfg);

}  // namespace zelk::listener::sing_vmess
