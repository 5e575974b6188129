// What the outbound's files share of one started node, and the two queues between the
// node's callbacks and the outbound's tasks.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/adapter/outbound/zerotier/zerotier.h"
#include "kernel/adapter/outbound/zerotiernode/ip_link.h"
#include "kernel/common/log/interval_count.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/loop_end.h"

namespace zelk::outbound {

// Every use after Close fails with this.
inline Error ErrClosed() { return Error("ZeroTier outbound closed", ErrorKind::kClosed); }
// A configuration that a newer one or another node replaced before it was applied.
inline Error ErrStale() { return Error("stale ZeroTier network configuration"); }
inline bool IsStale(const Error& e) { return e.Message() == ErrStale().Message(); }

// One started node: its transport, its IP link for the network, and its two tasks.
struct ZeroTier::Runtime {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<zerotier::Node> node;
  zerotier::NodeAddress nodeAddress = 0;
  std::shared_ptr<zerotier::IPLink> ipLink;
  std::shared_ptr<zerotier::WireTransport> wire;
  // The loop the node's tasks and the recovery run on, each on a strand of its own: the plain
  // executor, which the runtime may hold past the loop's end (a strand may not).
  boost::asio::any_io_executor ex;
  // Frames from the node, and configurations to apply, for this node's two tasks.
  std::shared_ptr<FrameQueue> frames;
  std::shared_ptr<Wakeup> configWake;
  // Takes the node out of the outbound as the loop behind ex is destroyed: the node's tasks
  // wait on the stack and on these queues, which the loop does not own.
  LoopEndAction loopEnd;
  // Held by whoever takes the node out of runtime_ (Close, the recovery, the loop's end) from
  // then until it has woken the node's waits: each wake-up goes to the node's loop, which
  // must still be there to take it, and an ending loop's action waits here for a Close that
  // has begun.
  std::mutex endMu;

  // Frames dropped on a full queue, reported at most every 10 s, and what no line told of
  // once the node has stopped; `name` is the outbound's, for those lines.
  std::string name;
  std::mutex dropMu;
  log::IntervalCount dropped{std::chrono::seconds(10)};

  // The node's and the IP link's tasks until the runtime's scope ends.
  void startBackgroundTasks();
  // Cancels, closes the transport and waits for it and for the tasks, closes the node, logs
  // the drops no line told of, and closes the stack if one is given.
  netio::Task<void> close(std::shared_ptr<tun::netstack::Stack> stack);
  // Wakes what the node's tasks wait on: the node's scope, the transport and the stack.
  void wake(const std::shared_ptr<tun::netstack::Stack>& stack);
  // The rest of close (the waits and the node's close), then `then`, on a loop of a blocking
  // thread: it waits neither on nor for the node's own loop, which may be ending.
  static void closeAway(std::shared_ptr<Runtime> rt, std::vector<std::shared_ptr<notify::Signal>> closing,
                        std::function<void()> then);

 private:
  // Shared with the tasks, which may outlive the runtime's last holder.
  struct Workers {
    std::mutex mu;
    int running = 0;
    std::shared_ptr<notify::Signal> idle;
  };
  // A task's count, given back however the task ends: run to its end, or destroyed with its
  // loop, which drops the tasks it holds.
  class Counted {
   public:
    explicit Counted(std::shared_ptr<Workers> w) : w_(std::move(w)) {}
    Counted(Counted&& o) noexcept : w_(std::move(o.w_)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted();

   private:
    std::shared_ptr<Workers> w_;
  };
  // The parameters go in reverse order: the work's frame, then what it runs on, then the count.
  static netio::Task<void> runCounted(Counted counted, std::shared_ptr<void> owner, netio::Task<void> work);
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

struct InboundFrame {
  std::shared_ptr<ZeroTier::Runtime> runtime;
  zerotier::Frame frame;
};

// Frames from the node to the inbound task: the node never waits (a full queue refuses),
// the task takes them in batches.
class ZeroTier::FrameQueue {
 public:
  static constexpr size_t kCapacity = 2048;
  bool TryPush(InboundFrame& f);
  // Waits for one frame, then takes up to `max` of those queued into `out`; false once closed.
  netio::Task<bool> Take(std::vector<InboundFrame>& out, size_t max);
  void Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::deque<InboundFrame> items_;
  notify::WaitList waiters_;
};

// A wake-up with room for one: a pending one absorbs the next.
class ZeroTier::Wakeup {
 public:
  void Notify();
  // False once closed.
  netio::Task<bool> Wait();
  void Close();

 private:
  std::mutex mu_;
  bool pending_ = false, closed_ = false;
  notify::WaitList waiters_;
};

// What a destination check gives: the network's IP link and stack of the moment.
struct ZeroTier::StackChoice {
  std::shared_ptr<zerotier::IPLink> link;
  std::shared_ptr<tun::netstack::Stack> stack;
};

}  // namespace zelk::outbound
