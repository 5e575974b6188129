// What the layer-3 outbounds' tunnels (WireGuard, MASQUE, OpenVPN) do when the event loop that
// runs them is destroyed before they end. Such a loop destroys the tasks it holds, but a task
// parked on something the loop does not own (the outbound's IP stack, a connection's wait
// list) is held there instead, with its resumption aimed at a loop that is gone: the tunnel
// would live on in it, and the next wake-up or the outbound's close would post into freed
// memory. A loop-end action ends such a wait while the loop's services are still there.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace zelk {

namespace detail {
struct LoopEndEntry;
}

// Runs an action once when the execution context behind an executor shuts down (as it is
// destroyed), before that context destroys the handlers still queued in it; what the action
// wakes is then destroyed with the loop rather than resumed. The action runs on the thread
// that destroys the loop; it must not wait for that loop.
class LoopEndAction {
 public:
  LoopEndAction() = default;
  LoopEndAction(const boost::asio::any_io_executor& ex, std::function<void()> action);
  LoopEndAction(LoopEndAction&&) noexcept = default;
  LoopEndAction& operator=(LoopEndAction&& other) noexcept;
  LoopEndAction(const LoopEndAction&) = delete;
  LoopEndAction& operator=(const LoopEndAction&) = delete;
  ~LoopEndAction() { Stop(); }

  // Unregisters the action unless it has begun; idempotent. An action that began on the
  // loop's ending thread may still be running when this returns, so it must own what it
  // uses. Safe after the loop is gone.
  void Stop();

 private:
  std::shared_ptr<detail::LoopEndEntry> entry_;
};

}  // namespace zelk
