// Connections over operating-system sockets: TCP streams and UDP datagram sockets with real
// deadlines (a timer per direction that aborts the pending operation without losing data).
// The socket's executor must be the strand of the task that owns the connection (checked in
// builds without NDEBUG); Close and the deadline setters may be called from anywhere and are
// carried to that strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <optional>
#include <span>

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

ConnPtr NewTcpConn(boost::asio::ip::tcp::socket socket);
// The same for a socket whose peer is known already (the address it was connected to, or the
// one accept reported), which is then not asked of the system again.
ConnPtr NewTcpConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer);
// And one whose own address is known too (accepted on a listener bound to one address).
ConnPtr NewTcpConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                   const boost::asio::ip::tcp::endpoint& local);
// A connection this process dialled to `peer`: its own address is asked of the system only
// when first wanted, which most dialled connections never are. Wanted first after the
// connection is closed, it has none.
ConnPtr NewDialedTcpConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer);
// A connection accepted on a listening socket. `local` may be null (then asked of the
// system); with `listener_no_delay` the listening socket has TCP_NODELAY set, which the
// accepted socket inherits and is not set again.
ConnPtr NewAcceptedTcpConn(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint& peer,
                           const boost::asio::ip::tcp::endpoint* local, bool listener_no_delay);
// For a socket that this process opened or accepted itself with SOCK_NONBLOCK and then gave
// to asio by assign: asio's record of it says what asio's own open or accept would. Without
// this, asio makes it non-blocking again with an ioctl before its first operation, and, taking
// an assigned descriptor for a possible duplicate, removes it from the reactor with one more
// system call at close. The descriptor must never be duplicated.
void MarkFreshSocket(boost::asio::ip::tcp::socket& s);

PacketConnPtr NewUdpConn(boost::asio::ip::udp::socket socket);
// A Unix stream socket; its addresses have network "unix" and the path as the host.
ConnPtr NewUnixConn(boost::asio::local::stream_protocol::socket socket);

// The TCP connection type, for the copy loop's splice path and for dialers.
class TcpConn;
std::shared_ptr<TcpConn> AsTcpConn(const ConnPtr& c);
// A read of c's socket into p tried at once, on c's strand, without the reactor: the count
// read, its end (ErrEOF) or error, or nothing when no byte is there yet (or c is closed, has a
// read in flight or a passed deadline), when the caller waits as for any read.
std::optional<Result<size_t>> ReadAtOnce(TcpConn& c, std::span<std::byte> p);
// Waits until c's socket is readable (bytes, its end or an error) under its read deadline,
// without a read tried first; the read that follows is tried at once. For a socket that holds
// nothing yet: the reactor's wait costs it one system call where a peek costs two, the one
// that finds nothing and the one on readiness.
Task<Result<void>> WaitReadableUntried(TcpConn& c);

struct SpliceResult {
  int64_t moved = 0;
  // No pipe could be had (out of descriptors): the copy stopped with no byte in flight, and
  // the caller goes on by copying buffers.
  bool no_pipe = false;
};
// Copies src to dst with splice(2) through a pipe of the thread's pool, never into user
// space, until src ends (no error), an operation fails or a deadline of either passes. Both
// must be innermost kernel TCP connections on the awaiting task's strand. `moved`, when
// given, is told the size of every chunk that reached dst.
Task<Result<SpliceResult>> SpliceCopy(std::shared_ptr<TcpConn> dst, std::shared_ptr<TcpConn> src,
                                      std::function<void(int64_t)> moved = nullptr);

// A UDP datagram socket read straight into pooled buffers (the zero-copy read path).
class UdpConn;
UdpConn* AsUdpConn(PacketConn* c);
// Receives one datagram into b's free room (recvmsg, no flags); honours the read deadline.
Task<Result<Addr>> ReceiveInto(UdpConn& c, buf::Buffer& b);

// A datagram already waiting on pc's own socket, read into p without waiting: how a reader
// that has just been woken takes the rest of a burst in one turn. Nothing when none waits, or
// when pc is a wrapper (which must see every datagram itself) or has no kernel socket.
std::optional<PacketConn::ReadResult> ReadWaitingDatagram(const PacketConn& pc, std::span<std::byte> p);

Addr ToAddr(const boost::asio::ip::tcp::endpoint& ep);
Addr ToAddr(const boost::asio::ip::udp::endpoint& ep);
Addr ToAddr(const boost::asio::local::stream_protocol::endpoint& ep);

}  // namespace zelk::netio
