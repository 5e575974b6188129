// Read deadlines for connections that cannot honour them (multiplexed streams, tunnels,
// in-memory hand-overs). A deadline-bounded read is moved into a background read of the
// wrapped connection: when the deadline passes first, the read fails with ErrTimeout()
// ("i/o timeout") and the background read carries on; its bytes (or its error) are delivered
// by the next read, so a timeout loses nothing. Only one background read is ever in flight:
// it holds the single result token of the wrapper. Without a deadline reads go straight to
// the wrapped connection and the wrapper is replaceable, so the copy loop bypasses it.
//
// Also here: PipeDeadline (a settable deadline observed as a signal) and Pipe (a synchronous
// in-memory connection pair with working deadlines).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::deadline {

// A deadline observed as a closed-only signal: Wait() gives the signal current now, which is
// closed once the deadline has passed. Set replaces a closed signal by a fresh one when the
// deadline is moved into the future or cleared, so every wait takes Wait() anew.
class PipeDeadline {
 public:
  PipeDeadline();
  PipeDeadline(PipeDeadline&&) noexcept;
  PipeDeadline& operator=(PipeDeadline&&) noexcept;
  ~PipeDeadline();

  // A zero t (netio::kNoDeadline) clears the deadline; a past t expires it at once.
  void Set(TimePoint t);
  std::shared_ptr<notify::Signal> Wait() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// An open deadline without a timer (what every wrapper here starts with).
inline PipeDeadline MakePipeDeadline() { return PipeDeadline(); }

// The deadline setters of a connection (a netio::Conn or netio::PacketConn) whose waits
// observe two PipeDeadlines.
template <class Base>
class WithPipeDeadlines : public Base {
 public:
  Result<void> SetReadDeadline(TimePoint t) override {
    read_deadline_.Set(t);
    return {};
  }
  Result<void> SetWriteDeadline(TimePoint t) override {
    write_deadline_.Set(t);
    return {};
  }

 protected:
  PipeDeadline read_deadline_, write_deadline_;
};

// Offered by the packet wrappers here: no further deadline layer is needed on top.
class ReadDeadlineHint {
 public:
  virtual ~ReadDeadlineHint() = default;
  virtual bool NeedAdditionalReadDeadline() const = 0;
};

// The stream wrapper. Writes, Close, addresses and the write deadline go straight to `conn`;
// SetReadDeadline (also through SetDeadline) is emulated. A read deadline that arrives while
// a read without deadline is blocked inside `conn` is also passed to `conn`, whose own
// deadline is all that can wake that read (SetReadDeadline then returns `conn`'s result);
// once that read returns, `conn`'s deadline is cleared and the emulation times the next
// reads.
netio::ConnPtr NewConn(netio::ConnPtr conn);
bool IsConn(const netio::ConnPtr& conn);

// The packet wrappers: the same emulation for every read style the connection offers
// (ReadFrom; WaitReadFrom of enhanced connections; ReadPacket and CreateReadWaiter of
// buffer packet connections). A pending result of one style waits for a read of that style.
netio::PacketConnPtr NewNetPacketConn(netio::PacketConnPtr pc);
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr pc);

// Two connected in-memory ends. Every hand-over is synchronous: a write returns once readers
// have taken all of it, copied once from the writer's memory into the reader's. Both ends'
// addresses are the "pipe" address. Each end is also a netio::ReadWaiter.
std::pair<netio::ConnPtr, netio::ConnPtr> Pipe();
bool IsPipe(const netio::ConnPtr& conn);

}  // namespace zelk::deadline
