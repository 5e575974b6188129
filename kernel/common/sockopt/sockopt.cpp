/*
 * Each option goes through one setsockopt helper that turns errno into an Error; the calls that
 * set two options try both before they look at either result.
 */
#include "kernel/common/sockopt/sockopt.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace zelk::sockopt {

namespace {

Result<void> SetInt(int fd, int option, int value) {
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0) return {};
  std::string reason = std::strerror(errno);
  // Lowers the first letter, as in "Permission denied" to "permission denied". The cast to
  // unsigned char is needed because tolower is undefined for negative values other than EOF.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Fail(Error(std::move(reason)));
}

}  // namespace

Result<void> RawConnMark(int fd, int32_t mark) { return SetInt(fd, SO_MARK, mark); }

Result<void> RawConnReuseaddr(int fd) {
  auto addr = SetInt(fd, SO_REUSEADDR, 1);
  auto port = SetInt(fd, SO_REUSEPORT, 1);
  if (!addr) return addr;
  return port;
}

Result<void> UDPReuseaddr(const netio::PacketConn& pc) {
  const auto fd = pc.NativeHandle();
  if (!fd) return {};
  return RawConnReuseaddr(fd.Get());
}

Result<void> UDPBuffers(const netio::PacketConn& pc, int bytes) {
  const auto fd = pc.NativeHandle();
  if (!fd) return {};
  auto read = SetInt(fd.Get(), SO_RCVBUF, bytes);
  auto write = SetInt(fd.Get(), SO_SNDBUF, bytes);
  // If both sizes fail, the receive buffer's error is the one returned.
  if (!read) return read;
  return write;
}

}  // namespace zelk::sockopt
