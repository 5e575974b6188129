// Ends an HTTP connection that has carried no flow for a while: the timer runs while no flow
// is live, from the start and again after the last flow ended.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace zelk::trusttunnel {

inline constexpr std::chrono::milliseconds kHTTPIdleTimeout{30'000};

class IdleCloser : public std::enable_shared_from_this<IdleCloser> {
 public:
  // `close` runs at most once, when the time passes without a live flow. Armed by Start.
  static std::shared_ptr<IdleCloser> Start(const boost::asio::any_io_executor& ex, std::chrono::milliseconds after,
                                           std::function<void()> close);
  IdleCloser(const boost::asio::any_io_executor& ex, std::chrono::milliseconds after, std::function<void()> close);

  void Enter();  // a flow began
  void Leave();  // a flow ended
  void Stop();   // the connection is over: nothing runs any more

  // Holds one flow's place for its lifetime.
  class Flow {
   public:
    explicit Flow(std::shared_ptr<IdleCloser> c) : c_(std::move(c)) {
      if (c_) c_->Enter();
    }
    ~Flow() {
      if (c_) c_->Leave();
    }
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;

   private:
    std::shared_ptr<IdleCloser> c_;
  };

 private:
  void ArmLocked();

  const std::chrono::milliseconds after_;
  std::mutex mu_;
  boost::asio::steady_timer timer_;  // under mu_
  std::function<void()> close_;      // under mu_; empty once run or stopped
  int live_ = 0;                     // under mu_
  uint64_t generation_ = 0;          // under mu_: which arming a firing timer belongs to
};

}  // namespace zelk::trusttunnel
