// Datagrams in batches, one system call each way: the rest of a burst that waits on a UDP
// socket (recvmmsg), and a run of datagrams to one destination (sendmmsg). Neither waits, so
// an I/O thread stays free: what would block is left to the caller's ordinary awaited call.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::netio {

// Slots for the datagrams a reader takes after each wake-up; one reader at a time.
class WaitingDatagrams {
 public:
  static constexpr size_t kMax = 16;
  explicit WaitingDatagrams(size_t slot = 65536) : slot_(slot) {}

  struct Datagram {
    std::span<std::byte> bytes;
    Addr from;  // set when asked for
  };
  // Up to max datagrams already waiting on fd; a truncated one is dropped and errors are left
  // to the next read. Valid until the next Take.
  std::span<const Datagram> Take(int fd, size_t max, bool withSender);

 private:
  size_t slot_;
  std::vector<std::byte> storage_;
  std::array<Datagram, kMax> out_;
};

// Room for the control message that has the kernel cut one message into datagrams.
struct SegmentControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(uint16_t))];
};
// Makes the message `h` leave as datagrams of `size` bytes each (the last may be shorter).
void SetSegmentSize(msghdr& h, SegmentControl& control, uint16_t size);
// The kernel's answers to a segmented send that say it cannot segment on this socket or route
// (no checksum offload, a segment over the path's MTU, no support at all): from then on the
// socket's datagrams go one message each. Would-block and ENOBUFS are not among them.
bool SegmentingRefused(int err);

// Whether the kernel segments UDP sends on fd. One before 4.18 skips the segmenting message
// without an error and sends a run as one long datagram, so a socket asks once, before its
// first run, and sends one message a datagram when the answer is no. `getsockopt` is the
// system's, or a stand-in that plays an older kernel.
using GetSockOpt = int (*)(int, int, int, void*, socklen_t*);
bool SegmentingSupported(int fd, GetSockOpt getsockopt = ::getsockopt);

// The process's switch over segmented sends (the configuration's `experimental` section):
// while it is set, the sockets and QUIC connections that decide from then on send one message
// a datagram.
void SetSegmentingDisabled(bool disabled);
bool SegmentingDisabled();
// Whether a socket is to segment its runs: the switch allows it and the kernel segments on fd.
bool SegmentingWanted(int fd);

// Sends the datagrams in order, to `to` or (when null) to the connected peer, without
// waiting: how many left, 0 when the first would block; the system's error when the first
// fails. With `segment` set and true, a run of datagrams of one size (the last may be
// shorter) leaves as one UDP_SEGMENT message, gathered from the datagrams' own bytes, so the
// kernel's send path (route, headers, socket accounting) runs once a run and the datagrams
// are cut apart further down; the receiver gets them as they were. When the kernel refuses
// segmentation on the socket, `*segment` is cleared and the run goes one message a datagram.
Result<size_t> SendDatagrams(int fd, std::span<const std::span<const std::byte>> datagrams, const Addr* to,
                             bool* segment = nullptr);

}  // namespace zelk::netio
