/*
 * Runs the accept and read loops as detached coroutines and sends datagrams across strands. An
 * accepted connection goes to its handler in a task on the connection's own executor, while a
 * datagram is handed over directly inside the read loop. A failed accept passes through
 * AfterAcceptError before the loop tries again. The loops look at the closed flag only after an
 * error, so it has to be set before the socket is closed.
 */
#include "kernel/listener/common/loops.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/common/handshake.h"

namespace zelk::listener::common {
namespace asio = boost::asio;

bool OutOfDescriptors(const Error& err) {
  // The error is recognised by its text, the wording strerror gives, and the search goes down
  // through the causes, so a descriptor error wrapped in others is found too.
  if (err.Message() == std::strerror(EMFILE) || err.Message() == std::strerror(ENFILE)) return true;
  for (const auto& c : err.Causes()) {
    if (OutOfDescriptors(*c)) return true;
  }
  return false;
}

netio::Task<void> AfterAcceptError(Error err) {
  if (!OutOfDescriptors(err)) co_return;
  // A quarter of the waiting handshakes at a time: a flood of silent clients is cleared in a
  // few rounds, while real clients that have only just connected are the last to go.
  const size_t shed = handshake::ShedOldest(std::max<size_t>(1, handshake::Pending() / 4));
  // With 40 handshakes pending up to 10 are closed; with 3 the division gives 0 and max raises it
  // to 1. When none could be closed, the longer wait keeps the loop from spinning.
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           shed > 0 ? std::chrono::milliseconds(10) : std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

void StartAcceptLoop(const asio::any_io_executor& ex, std::shared_ptr<netio::TcpListener> listener, ClosedFlag closed,
                     ConnHandler handle) {
  asio::co_spawn(
      NewStrandOf(ex),
      [listener = std::move(listener), closed = std::move(closed), handle = std::move(handle)]() -> netio::Task<void> {
        for (;;) {
          auto a = co_await listener->Accept();
          if (!a) {
            if (closed->load()) co_return;
            co_await AfterAcceptError(std::move(a.error()));
            continue;
          }
          // The loop does not wait for this task: the handler owns the connection from here on and
          // accepting continues.
          asio::co_spawn(a->executor, handle(std::move(a->conn)), asio::detached);
        }
      },
      asio::detached);
}

void StartReadLoop(netio::PacketConnPtr pc, const asio::any_io_executor& socketExecutor, ClosedFlag closed,
                   PacketHandler handle, std::function<void()> onExit) {
  asio::co_spawn(
      socketExecutor,
      [pc = std::move(pc), closed = std::move(closed), handle = std::move(handle),
       onExit = std::move(onExit)]() -> netio::Task<void> {
        auto* udp = netio::AsUdpConn(pc.get());
        for (;;) {
          // A new buffer each round, since the handler takes over the previous one.
          buf::Buffer b = buf::Buffer::New(buf::kUDPBufferSize);
          Result<netio::Addr> from;
          if (udp) {
            from = co_await netio::ReceiveInto(*udp, b);
          } else {
            auto r = co_await pc->ReadFrom(b.FreeBytes());
            if (r) {
              (void)b.Extend(r->n);
              from = std::move(r->from);
            } else {
              from = Fail(std::move(r.error()));
            }
          }
          if (!from) {
            // With a flag the kind of error does not matter; without one only kClosed ends the
            // loop.
            if (closed ? closed->load() : from.error().Is(ErrorKind::kClosed)) break;
            continue;
          }
          handle(std::move(b), std::move(*from));
        }
        if (onExit) onExit();
      },
      asio::detached);
}

socklen_t ToSockaddr(const netio::Addr& a, int family, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  // The address must hold an IP; SendTo checks this before it calls.
  netio::IPAddr ip = *a.ip;
  if (family == AF_INET6 && ip.is_v4()) ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
  if (family == AF_INET) {
    if (ip.is_v6()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    auto b = ip.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof *sin;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  auto v6 = ip.to_v6();
  auto b = v6.to_bytes();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  sin6->sin6_scope_id = static_cast<uint32_t>(v6.scope_id());
  // A numeric zone replaces the scope id the address carries: zone "7" gives 7, while a name such
  // as "eth0" leaves the id set above.
  if (!a.zone.empty() && std::all_of(a.zone.begin(), a.zone.end(), ::isdigit))
    sin6->sin6_scope_id = static_cast<uint32_t>(std::stoul(a.zone));
  return sizeof *sin6;
}

netio::Task<Result<size_t>> SendTo(netio::PacketConnPtr pc, asio::any_io_executor socketExecutor,
                                   std::span<const std::byte> b, netio::Addr to) {
  if (!to.ip) co_return Fail(OpError("write", "udp", to.String(), Error("address is not an IP")));
  {
    // The inner block ends the lease before the coroutine waits for the socket's strand.
    auto lease = pc->NativeHandle();
    if (lease) {
      const auto local = pc->LocalAddr();
      const bool v6 = local.ip && local.ip->is_v6();
      sockaddr_storage ss;
      socklen_t len = ToSockaddr(to, v6 ? AF_INET6 : AF_INET, ss);
      ssize_t n = ::sendto(lease.Get(), b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len);
      if (n >= 0) co_return static_cast<size_t>(n);
      // A full send buffer is no failure: it falls through to the write on the strand.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return Fail(OpError("write", "udp", to.String(), Error(std::strerror(errno))));
      }
    }
  }
  // The bytes are captured as a span, not copied, so the caller must keep them alive until this
  // task has finished.
  co_return co_await asio::co_spawn(
      socketExecutor, [pc, b, to]() -> netio::Task<Result<size_t>> { co_return co_await pc->WriteTo(b, to); },
      asio::use_awaitable);
}

}  // namespace zelk::listener::common
