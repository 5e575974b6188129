// The packets that a client's receive tasks took for one UDP association, waiting for its
// reader. Bounded like a socket's buffer: when the reader lags, newer packets are dropped
// rather than held without limit. Safe from any thread; one reader at a time.
#pragma once

#include <deque>
#include <mutex>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/tuic/v5/command.h"

namespace zelk::tuic::v5 {

class Inbox {
 public:
  static constexpr size_t kCapacity = 512;

  // False when the packet was dropped (the inbox is full or closed).
  bool Push(Packet p);
  // The next packet; ErrNetClosing() once closed, ErrTimeout() after the read deadline.
  netio::Task<Result<Packet>> Pop();
  void Close();
  void SetReadDeadline(TimePoint t) { deadline_.Set(t); }

 private:
  std::mutex mu_;
  std::deque<Packet> packets_;
  bool closed_ = false;
  std::shared_ptr<notify::Signal> arrived_ = notify::Signal::Make();  // closed by the next packet
  deadline::PipeDeadline deadline_;
};

}  // namespace zelk::tuic::v5
