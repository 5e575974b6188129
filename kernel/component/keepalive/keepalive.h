// TCP keep-alive: the process-wide settings (written by every configuration apply, read at
// every dial and accept) and their application to a socket. A zero idle time or interval
// means the default of 15 s; the probe count stays at the system's (9 unless changed).
#pragma once

#include <chrono>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::keepalive {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kDefaultIdle = std::chrono::seconds(15);
inline constexpr Duration kDefaultInterval = std::chrono::seconds(15);

struct KeepAliveConfig {
  bool Enable = false;
  Duration Idle{0};      // zero: kDefaultIdle
  Duration Interval{0};  // zero: kDefaultInterval
  int Count = 0;         // zero: the system's own
  friend bool operator==(const KeepAliveConfig&, const KeepAliveConfig&) = default;
};

// What a socket dialer or listen configuration carries: a negative period switches
// keep-alive off; otherwise the configuration applies when enabled.
struct Settings {
  Duration KeepAlive{0};
  KeepAliveConfig Config;
  friend bool operator==(const Settings&, const Settings&) = default;
};

void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
void SetDisableKeepAlive(bool off);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();

// The settings as they stand now.
Settings Current();

// Dialers and listen configurations hold their keep-alive in a member `KeepAlive`.
template <class D>
void SetNetDialer(D& dialer) {
  dialer.KeepAlive = Current();
}
template <class L>
void SetNetListenConfig(L& config) {
  config.KeepAlive = Current();
}

// Applies settings to a TCP socket's descriptor (whole seconds, at least 1).
Result<void> Apply(int fd, const Settings& s);

// The current settings on an accepted kernel TCP connection; other connections are left
// alone.
void TCPKeepAlive(const netio::ConnPtr& conn);

}  // namespace zelk::keepalive
