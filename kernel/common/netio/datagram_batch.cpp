#include "kernel/common/netio/datagram_batch.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "kernel/common/netio/socket_conn.h"

namespace zelk::netio {

std::span<const WaitingDatagrams::Datagram> WaitingDatagrams::Take(int fd, size_t max, bool withSender) {
  const size_t n = std::min(max, kMax);
  if (fd < 0 || n == 0) return {};
  if (storage_.empty()) storage_.resize(kMax * slot_);
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iov{};
  std::array<sockaddr_storage, kMax> names{};
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {storage_.data() + i * slot_, slot_};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (withSender) {
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    }
  }
  const int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  size_t kept = 0;
  for (int i = 0; i < got; ++i) {
    const auto& h = msgs[i].msg_hdr;
    if (h.msg_flags & MSG_TRUNC) continue;
    Datagram d{{storage_.data() + static_cast<size_t>(i) * slot_, msgs[i].msg_len}, {}};
    if (withSender) {
      boost::asio::ip::udp::endpoint ep;
      if (h.msg_namelen > ep.capacity()) continue;
      std::memcpy(ep.data(), &names[i], h.msg_namelen);
      ep.resize(h.msg_namelen);
      d.from = ToAddr(ep);
    }
    out_[kept++] = std::move(d);
  }
  return {out_.data(), kept};
}

Result<size_t> SendDatagrams(int fd, std::span<const std::span<const std::byte>> datagrams, const Addr* to) {
  constexpr size_t kChunk = 64;
  boost::asio::ip::udp::endpoint ep;
  if (to) {
    if (!to->ip) return Fail(Error("send datagrams: no IP address to send to", ErrorKind::kInvalidArgument));
    ep = boost::asio::ip::udp::endpoint(*to->ip, to->port);
  }
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const size_t n = std::min(kChunk, datagrams.size() - sent);
    std::array<mmsghdr, kChunk> msgs{};
    std::array<iovec, kChunk> iov{};
    for (size_t i = 0; i < n; ++i) {
      const auto d = datagrams[sent + i];
      iov[i] = {const_cast<std::byte*>(d.data()), d.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (to) {
        msgs[i].msg_hdr.msg_name = ep.data();
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(ep.size());
      }
    }
    const int got = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return sent;
      if (sent > 0) return sent;  // the failing one is the caller's next single write
      return Fail(Error(std::error_code(errno, std::system_category()).message()));
    }
    sent += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < n) return sent;
  }
  return sent;
}

}  // namespace zelk::netio
