#include "kernel/common/netio/datagram_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/ip/udp.hpp>

#include "kernel/common/netio/socket_conn.h"

namespace zelk::netio {
namespace {

std::atomic<bool> g_segmenting_disabled{false};

}  // namespace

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

namespace {

constexpr size_t kChunk = 64;  // datagrams a call to sendmmsg takes
// A segmented message: at most this many datagrams (the kernel takes 64 or more) and bytes
// (under the 65,507 a UDP payload over IPv4 may have).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// How many datagrams from `first` on leave as one message: those of the first one's size, and
// one shorter that ends the run.
size_t RunFrom(std::span<const std::span<const std::byte>> d, size_t first) {
  const size_t size = d[first].size();
  size_t n = 1, bytes = size;
  while (size > 0 && first + n < d.size() && n < kMaxSegments) {
    const size_t next = d[first + n].size();
    if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
    bytes += next;
    ++n;
    if (next < size) break;
  }
  return n;
}

}  // namespace

void SetSegmentSize(msghdr& h, SegmentControl& control, uint16_t size) {
  h.msg_control = control.bytes;
  h.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
}

bool SegmentingRefused(int err) { return err == EINVAL || err == EIO || err == EMSGSIZE || err == EOPNOTSUPP; }

bool SegmentingSupported(int fd, GetSockOpt getsockopt) {
  int size = 0;
  socklen_t len = sizeof size;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

void SetSegmentingDisabled(bool disabled) { g_segmenting_disabled.store(disabled, std::memory_order_relaxed); }
bool SegmentingDisabled() { return g_segmenting_disabled.load(std::memory_order_relaxed); }
bool SegmentingWanted(int fd) { return !SegmentingDisabled() && SegmentingSupported(fd); }

Result<size_t> SendDatagrams(int fd, std::span<const std::span<const std::byte>> datagrams, const Addr* to,
                             bool* segment) {
  boost::asio::ip::udp::endpoint ep;
  if (to) {
    if (!to->ip) return Fail(Error("send datagrams: no IP address to send to", ErrorKind::kInvalidArgument));
    ep = boost::asio::ip::udp::endpoint(*to->ip, to->port);
  }
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const auto chunk = datagrams.subspan(sent, std::min(kChunk, datagrams.size() - sent));
    std::array<mmsghdr, kChunk> msgs{};
    std::array<iovec, kChunk> iov{};
    std::array<size_t, kChunk> counts{};  // datagrams per message
    std::array<SegmentControl, kChunk> control{};
    size_t m = 0;
    for (size_t i = 0; i < chunk.size(); i += counts[m++]) {
      counts[m] = segment && *segment ? RunFrom(chunk, i) : 1;
      for (size_t j = i; j < i + counts[m]; ++j) iov[j] = {const_cast<std::byte*>(chunk[j].data()), chunk[j].size()};
      auto& h = msgs[m].msg_hdr;
      h.msg_iov = &iov[i];
      h.msg_iovlen = counts[m];
      if (to) {
        h.msg_name = ep.data();
        h.msg_namelen = static_cast<socklen_t>(ep.size());
      }
      if (counts[m] > 1) SetSegmentSize(h, control[m], static_cast<uint16_t>(chunk[i].size()));
    }
    const int got = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return sent;
      if (counts[0] > 1 && SegmentingRefused(errno)) {
        *segment = false;  // and the same datagrams again, one message each
        continue;
      }
      if (sent > 0) return sent;  // the failing one is the caller's next single write
      return Fail(Error(std::error_code(errno, std::system_category()).message()));
    }
    for (int j = 0; j < got; ++j) sent += counts[static_cast<size_t>(j)];
    // A plain message that did not leave would block or fails: the caller's next single
    // write. A segmented one is tried once more by itself, to learn whether it was refused.
    if (static_cast<size_t>(got) < m && counts[static_cast<size_t>(got)] == 1) return sent;
  }
  return sent;
}

}  // namespace zelk::netio
