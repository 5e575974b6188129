// Stream and packet connections: the abstract classes every socket, wrapper, tunnel and
// multiplexed stream of the kernel implements. Operations are awaitable and return errors as
// values; a read yields either bytes or an error, never both (an error that arrives together
// with bytes is delivered by the next read). Read deadlines work on every implementation: an
// expired read fails with ErrTimeout() ("i/o timeout") and loses no data.
//
// Threading: Read/Write/ReadBuffer/WriteBuffer are awaited from the task that owns the
// connection (its strand); one reader and one writer may run at once. Close, CloseWrite and
// the deadline setters may be called from any thread, also while a read is pending.
//
// Wrappers answer the unwrapping operations (Upstream, ReaderReplaceable, WriterReplaceable,
// ReadCached) so that the copy loop reaches the innermost sockets and moves pooled buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/handle_lease.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::netio {

template <class T>
using Task = boost::asio::awaitable<T>;

// The zero TimePoint clears a deadline.
inline constexpr TimePoint kNoDeadline{};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into p (p must not be empty).
  virtual Task<Result<size_t>> Read(std::span<std::byte> p) = 0;
  // Writes all of p; returns p.size() or the error.
  virtual Task<Result<size_t>> Write(std::span<const std::byte> p) = 0;
  // Writes at least one byte of p (like write(2)); returns the count. Callers that must know
  // how much went out before a failure (resumable writers) loop over it.
  virtual Task<Result<size_t>> WriteSome(std::span<const std::byte> p) { return Write(p); }
  // Reads once into the buffer's free room and extends it by the count.
  virtual Task<Result<void>> ReadBuffer(buf::Buffer& b);
  // Waits until a read would find bytes, the end or an error without waiting itself, under the
  // read deadline; fails as that read would. A copy loop takes its buffer only then, so an idle
  // connection holds none. A connection that cannot tell returns at once.
  virtual Task<Result<void>> WaitReadable();
  // Writes the buffer's bytes and releases it.
  virtual Task<Result<void>> WriteBuffer(buf::Buffer b);

  // Closing is idempotent and wakes pending operations with ErrNetClosing().
  virtual Result<void> Close() = 0;
  // Closes as a failed stream: the peer learns that the stream was cut, not that it ended
  // (a TCP socket is reset once its peer has acknowledged everything written; a pipe's other
  // end reads an error instead of the end). Called on an innermost connection
  // (netio::CloseWithReset); a plain Close by default.
  virtual Result<void> CloseWithReset() { return Close(); }
  // Ends the write side only; unsupported by default (callers fall back to Close).
  virtual Result<void> CloseWrite() { return Fail(Error("close write unsupported", ErrorKind::kUnsupported)); }
  virtual bool SupportsCloseWrite() const { return false; }

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  virtual Result<void> SetDeadline(TimePoint t);
  virtual Result<void> SetReadDeadline(TimePoint t) = 0;
  virtual Result<void> SetWriteDeadline(TimePoint t) = 0;

  // Unwrapping: the wrapped connection (nullptr for innermost connections).
  virtual std::shared_ptr<Conn> Upstream() const { return nullptr; }
  // May a copy loop read from (write to) Upstream() directly, bypassing this wrapper?
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // Bytes this wrapper still holds, handed over before it is bypassed.
  virtual std::optional<buf::Buffer> ReadCached() { return std::nullopt; }

  // True for connections whose protocol handshake goes out with their first write.
  virtual bool NeedHandshake() const { return false; }
  // The OS descriptor of an innermost kernel socket, held open while the lease lives (a
  // concurrent Close cannot hand its number to another open); an empty lease else.
  virtual HandleLease NativeHandle() const { return {}; }
};

using ConnPtr = std::shared_ptr<Conn>;

// Offered by wrappers that count the bytes passing through them (the traffic trackers). Such a
// wrapper is never bypassed by the plain unwrapping operations; a copy loop that knows this
// interface may bypass it instead by reading from (writing to) the connection returned here
// and handing the size of every chunk it moved to the counter, so the count stays exact while
// the bytes take the faster path underneath.
using CountFunc = std::function<void(int64_t n)>;
class CountingConn {
 public:
  virtual ~CountingConn() = default;
  virtual std::pair<ConnPtr, CountFunc> UnwrapReader() = 0;
  virtual std::pair<ConnPtr, CountFunc> UnwrapWriter() = 0;
};

// A datagram socket. ReadFrom truncates a datagram longer than p.
class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  virtual ~PacketConn() = default;

  struct ReadResult {
    size_t n = 0;
    Addr from;
  };
  virtual Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) = 0;
  virtual Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr& to) = 0;
  // Sends the datagrams to one destination in order: how many left, stopping at the first that
  // fails (its error when it is the first). Kernel sockets send them in one system call;
  // wrappers that do nothing per datagram pass the batch on; the rest send one WriteTo each.
  virtual Task<Result<size_t>> WriteBatchTo(std::span<const std::span<const std::byte>> datagrams, const Addr& to);

  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;

  virtual Result<void> SetDeadline(TimePoint t);
  virtual Result<void> SetReadDeadline(TimePoint t) = 0;
  virtual Result<void> SetWriteDeadline(TimePoint t) = 0;

  virtual std::shared_ptr<PacketConn> Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  virtual HandleLease NativeHandle() const { return {}; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// A packet connection that reads whole datagrams into pooled buffers. The source may carry
// a domain name instead of an IP.
class BufferPacketConn {
 public:
  virtual ~BufferPacketConn() = default;
  // Reads one datagram into b's free room; returns its source.
  virtual Task<Result<Addr>> ReadPacket(buf::Buffer& b) = 0;
  virtual Task<Result<void>> WritePacket(buf::Buffer b, const Addr& to) = 0;
};

// Options a read waiter is initialised with: headroom kept in front of and behind the data
// of every buffer it returns, and a hint of the packet size.
struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;
};

// A packet reader that allocates the buffers itself.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  // Returns true when the waiter needs the caller to copy (it cannot honour the options).
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  struct Packet {
    buf::Buffer buffer;
    Addr destination;
  };
  virtual Task<Result<Packet>> WaitReadPacket() = 0;
};

// Offered by packet connections with a read waiter of their own.
class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  virtual std::shared_ptr<PacketReadWaiter> CreateReadWaiter() = 0;
};

// A stream reader that allocates its buffers itself.
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<Result<buf::Buffer>> WaitReadBuffer() = 0;
};

// Reads until p is full; ErrUnexpectedEOF() when the stream ends inside it (ErrEOF() when it
// ends before the first byte).
Task<Result<void>> ReadFull(Conn& c, std::span<std::byte> p);

// Walks Upstream() links from c to the innermost connection.
ConnPtr Innermost(ConnPtr c);

}  // namespace zelk::netio
