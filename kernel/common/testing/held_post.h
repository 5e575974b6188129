// Test support for races with the end of an event loop: an executor of the loop through which
// a chosen post of a chosen thread holds that thread inside the post, as a thread that loses
// its CPU there would be, until the loop has begun to end and then until it is gone (or a
// bound has passed). A post that the loop's end does not wait for then reaches the loop after
// it went, which the sanitizers report; one that the loop's end waits for, as it should, costs
// the bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace zelk::testing {

// The stages of the held post. Flags without ordering: the sanitizers see the post and the
// loop's end as unordered, as they are in the product. The test sets loopEnding as the loop
// begins to end (from a loop-end action) and loopGone once it is destroyed.
struct HeldPost {
  std::atomic<bool> holding = false, loopEnding = false, loopGone = false;

  // The calling thread is held in the post it makes through a HoldingExecutor after `passing`
  // others, and in none after that one. Kept by the thread itself, so that no other thread's
  // posts count and nothing orders the threads.
  static void HoldThisThreadAfter(int passing) { tl_passing = passing; }
  static bool DueHere() { return tl_passing >= 0 && tl_passing-- == 0; }
  inline static thread_local int tl_passing = -1;

  void Hold() {
    using namespace std::chrono_literals;
    holding.store(true, std::memory_order_relaxed);
    // A case whose loop never begins to end would hang here until its group's time limit,
    // which names no case: it ends the program with a line of its own instead.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!loopEnding.load(std::memory_order_relaxed)) {
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "HeldPost: the loop's end never came in 60 s while a post was held\n");
        std::abort();
      }
      std::this_thread::sleep_for(50us);
    }
    // Unbounded only for a loop's end that does not wait for this post; one that waits, as
    // it should, costs the bound each round.
    const auto until = std::chrono::steady_clock::now() + 20ms;
    while (!loopGone.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100us);
    }
  }
};

// An executor of the loop (its own, or a strand of it) through which the chosen post of a
// thread is held. Executors made from it (strands, a task's) post through it.
template <class Inner>
class HoldingExecutor {
 public:
  HoldingExecutor(Inner inner, HeldPost& held) : inner_(std::move(inner)), held_(&held) {}
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  HoldingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    if (HeldPost::DueHere()) held_->Hold();
    boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::forward<F>(f));
  }
  friend bool operator==(const HoldingExecutor& a, const HoldingExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.held_ == b.held_;
  }

 private:
  Inner inner_;
  HeldPost* held_;
};

}  // namespace zelk::testing
