/*
 * Asks the kernel for a fixed send rate on the TCP socket beneath a connection, in two socket
 * options: first the congestion control by name, then its parameters. A refusal is logged at debug
 * level and returned as false, so callers can carry on.
 */
#include "kernel/transport/mux/brutal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kernel/common/log/log.h"

namespace zelk::mux {
namespace {

constexpr int kBrutalParams = 23301;
// The congestion window as a multiple of rate times RTT, in tenths.
constexpr uint32_t kCwndGain = 20;

// Packed to 12 bytes; natural alignment would pad it to 16 and change the size passed to
// setsockopt.
struct __attribute__((packed)) BrutalParams {
  uint64_t rate;
  uint32_t cwnd_gain;
};

}  // namespace

bool TrySetBrutal(const netio::ConnPtr& conn, uint64_t send_bps) {
  if (send_bps == 0) return false;
  auto inner = netio::Innermost(conn);
  auto lease = inner->NativeHandle();
  if (!lease) return false;
  int fd = lease.Get();
  static constexpr char kName[] = "brutal";
  // The length leaves out the terminating zero.
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0) {
    log::Debugln("[Mux] brutal congestion control unavailable: {}", std::strerror(errno));
    return false;
  }
  BrutalParams params{send_bps, kCwndGain};
  if (setsockopt(fd, IPPROTO_TCP, kBrutalParams, &params, sizeof params) != 0) {
    log::Debugln("[Mux] brutal rate not accepted: {}", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace zelk::mux
