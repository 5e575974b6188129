// The loops every listener runs: one accept task per TCP listener that starts a task per
// connection on the connection's own strand, and one read task per UDP socket that reads each
// datagram straight into a pooled 16,384-byte buffer. Both end on an error only once the
// listener's closed flag is set, and keep going otherwise.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/tcp.h"

namespace zelk::listener::common {

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag NewClosedFlag() { return std::make_shared<std::atomic<bool>>(false); }

// The handler is called once per connection and its task may outlive the loop: it must not
// be a coroutine lambda with captures (they die with the loop), but return a coroutine that
// takes its arguments by value.
using ConnHandler = std::function<netio::Task<void>(netio::ConnPtr conn)>;
// Whether an accept failed because the process or the system ran out of descriptors.
bool OutOfDescriptors(const Error& err);
// Awaited after a failed accept. Out of descriptors, the listening socket stays readable and
// a loop that accepts again at once spins: this closes the oldest connections still in their
// handshake and pauses a moment, meanwhile new clients wait in the backlog.
netio::Task<void> AfterAcceptError(Error err);

// Accepts on a strand of ex until the flag is set and accepting fails.
void StartAcceptLoop(const boost::asio::any_io_executor& ex, std::shared_ptr<netio::TcpListener> listener,
                     ClosedFlag closed, ConnHandler handle);

// One datagram: its bytes in a pooled buffer, its sender.
using PacketHandler = std::function<void(buf::Buffer data, netio::Addr from)>;
// Reads the socket on its own executor (which must be a strand) until the flag is set and
// reading fails; without a flag, until the socket reports that it was closed. A socket that is not a kernel UDP socket
// is read through ReadFrom. `onExit` runs when the loop ends.
void StartReadLoop(netio::PacketConnPtr pc, const boost::asio::any_io_executor& socketExecutor, ClosedFlag closed,
                   PacketHandler handle, std::function<void()> onExit = {});

// Sends a datagram on a socket owned by another strand: straight from the calling thread
// when the socket takes it at once, otherwise through a write on the socket's own strand.
// A socket without descriptor is written on its strand.
netio::Task<Result<size_t>> SendTo(netio::PacketConnPtr pc, boost::asio::any_io_executor socketExecutor,
                                   std::span<const std::byte> b, netio::Addr to);

// The system form of an IP address and port for a socket of the family (AF_INET6 takes an
// IPv4 address as IPv4-mapped; a numeric zone becomes the scope id).
socklen_t ToSockaddr(const netio::Addr& a, int family, sockaddr_storage& ss);

}  // namespace zelk::listener::common
