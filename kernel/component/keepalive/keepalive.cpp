/*
 * Holds the process-wide keep-alive settings in atomics and writes them to sockets. Setters store
 * raw counts, Current turns them into a Settings value, and Apply translates that into socket
 * options, filling in defaults only at that point.
 */
#include "kernel/component/keepalive/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/netio/socket_conn.h"

namespace zelk::keepalive {
namespace {

// Nanosecond counts. Each atomic stands alone, so a reader racing with an update may pair a new
// idle time with an old interval.
atomic::Int64 idle_;
atomic::Int64 interval_;
atomic::Bool disabled_;

Result<void> SetInt(int fd, int level, int opt, int value, const char* name) {
  if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) {
    return Failf("setsockopt {}: {}", name, std::strerror(errno));
  }
  return {};
}

// Zero or negative takes the fallback. Fractions are cut and the result raised to 1: 1.9 s gives
// 1, and 500 ms gives 1 rather than 0.
int Seconds(Duration d, Duration fallback) {
  if (d <= Duration::zero()) d = fallback;
  return static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

}  // namespace

void SetKeepAliveIdle(Duration d) { idle_.Store(d.count()); }
void SetKeepAliveInterval(Duration d) { interval_.Store(d.count()); }
void SetDisableKeepAlive(bool off) { disabled_.Store(off); }
Duration KeepAliveIdle() { return Duration(idle_.Load()); }
Duration KeepAliveInterval() { return Duration(interval_.Load()); }
bool DisableKeepAlive() { return disabled_.Load(); }

Settings Current() {
  // Only the sign matters to Apply.
  if (DisableKeepAlive()) return Settings{Duration(-1), {}};
  return Settings{Duration(0), KeepAliveConfig{true, KeepAliveIdle(), KeepAliveInterval(), 0}};
}

// Stops at the first failing option; those already set stay set. Without Enable the socket is left
// untouched.
Result<void> Apply(int fd, const Settings& s) {
  if (s.KeepAlive < Duration::zero()) return SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE");
  if (!s.Config.Enable) return {};
  if (auto r = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !r) return r;
  if (auto r = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(s.Config.Idle, kDefaultIdle), "TCP_KEEPIDLE"); !r) {
    return r;
  }
  if (auto r = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(s.Config.Interval, kDefaultInterval), "TCP_KEEPINTVL");
      !r) {
    return r;
  }
  // The probe count stays at the system's own unless a caller names one: a fresh socket
  // already has it, and a dial saves the call.
  if (s.Config.Count <= 0) return {};
  return SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, s.Config.Count, "TCP_KEEPCNT");
}

void TCPKeepAlive(const netio::ConnPtr& conn) {
  auto tcp = netio::AsTcpConn(conn);
  if (!tcp) return;
  auto lease = conn->NativeHandle();
  // The result is dropped, so a refused option does not fail the connection. The lease is held
  // until Apply is done.
  if (lease) (void)Apply(lease.Get(), Current());
}

}  // namespace zelk::keepalive
