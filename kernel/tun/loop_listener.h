// The system stack's listener: the TCP socket on the device's address that takes every
// translated connection. Its connections run only through the device and back, an in-memory
// path with no queue of its own to measure, so they use a loss-based congestion control
// without pacing: a paced one (BBR) holds each connection to its own estimate of that path,
// which the wake-ups between the device's threads keep below what the path carries.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/tun/packet.h"

namespace zelk::tun {

// The congestion controls asked for, in order; a system that refuses both (built without
// them, or a process that may not choose) keeps its default.
inline constexpr const char* kLoopCongestion[] = {"cubic", "reno"};

// Listens on the address with a free port; accepted connections inherit the congestion control.
Result<std::shared_ptr<netio::TcpListener>> ListenOnDevice(const boost::asio::any_io_executor& ex, const IP& at);

}  // namespace zelk::tun
