// The state of the fake TCP connection towards one peer, and how captured segments move it:
// the next sequence number follows the peer's acknowledgments (also backwards), the
// acknowledgment number follows the peer's SYN and its in-order pushes. Out-of-order pushes
// are still handed on (QUIC orders its own packets); they only leave the acknowledgment alone.
#pragma once

#include <chrono>
#include <cstdint>

#include "kernel/transport/hysteria/faketcp/segment.h"

namespace zelk::hysteria::faketcp {

struct FlowNumbers {
  uint32_t seq = 0;  // of our next segment
  uint32_t ack = 0;  // that we send
};

// Applies a captured segment; true when its payload is one to hand on (a push).
inline bool Track(FlowNumbers& f, const Segment& s) {
  if (s.flags & kAck) f.seq = s.ack;
  if (s.flags & kSyn) f.ack = s.seq + 1;
  const bool push = (s.flags & kPsh) != 0;
  if (push && s.seq == f.ack) f.ack = s.seq + static_cast<uint32_t>(s.payload.size());
  return push;
}

}  // namespace zelk::hysteria::faketcp
