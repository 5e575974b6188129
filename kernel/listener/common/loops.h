// The loops every listener runs: one accept task per TCP listener that starts a task per
// connection on the connection's own strand, and one read task per UDP socket that reads each
// datagram straight into a pooled 16,384-byte buffer. Both end on an error only once the
// listener's closed flag is set, and keep going otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/tcp.h"

namespace zelk::listener {

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag NewClosedFlag() { return std::make_shared<std::atomic<bool>>(false); }

using ConnHandler = std::function<netio::Task<void>(netio::ConnPtr conn)>;
// Accepts on a strand of ex until the flag is set and accepting fails.
void StartAcceptLoop(const boost::asio::any_io_executor& ex,
                     std::shared_ptr<netio::TcpListener> listener, ClosedFlag closed,
                     ConnHandler handle);

// One datagram: its bytes in a pooled buffer, its sender.
using PacketHandler = std::function<void(buf::Buffer data, netio::Addr from)>;
// Reads the socket on its own executor (which must be a strand) until the flag is set and
// reading fails. A socket that is not a kernel UDP socket is read through ReadFrom.
void StartReadLoop(netio::PacketConnPtr pc, const boost::asio::any_io_executor& socketExecutor,
                   ClosedFlag closed, PacketHandler handle);

// Sends a datagram on a socket owned by another strand: straight from the calling thread
// when the socket takes it at once, otherwise through a write on the socket's own strand.
// A socket without descriptor is written on its strand.
netio::Task<Result<size_t>> SendTo(netio::PacketConnPtr pc,
                                   boost::asio::any_io_executor socketExecutor,
                                   std::span<const std::byte> b, netio::Addr to);

}  // namespace zelk::listener
