// Resuming a task from a thread that does not run its io_context: a timer, the blocking pool,
// another context's ending thread.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zelk {

// The io_context behind an io_context executor or a strand on one, tracked or not; null for
// any other executor.
boost::asio::io_context* IoContextOf(const boost::asio::any_io_executor& ex);

namespace detail {

// The hop through the io_context's queue. It runs the task only once the posting thread has
// returned from its post (asio still signals the io_context's condition variable after it
// has queued the hop). That is a few instructions away unless the poster lost its CPU right
// after waking this thread: the hop then sleeps until the poster is back, where re-queuing
// itself would spin the I/O thread for the rest of its time slice.
template <class F>
struct OutsideHop {
  boost::asio::any_io_executor work;
  F fn;
  std::shared_ptr<std::atomic<bool>> posted;

  void operator()() {
    posted->wait(false, std::memory_order_acquire);
    boost::asio::post(work, std::move(fn));
  }
};

}  // namespace detail

// Posts fn to `work`, an executor that tracks outstanding work for the waiting task (usually
// its strand), and gives that work up. Once fn has run, the task's owner may stop and destroy
// the io_context at once, so the calling thread must hold and touch nothing of it by then:
// from outside the io_context the post hops through the io_context's own queue, the strand
// and the tracked work travel with fn and are released on an I/O thread, and fn waits for
// the posting thread to be done with the io_context.
template <class F>
void PostReleasingWork(boost::asio::any_io_executor work, F fn) {
  auto* io = IoContextOf(work);
  if (io == nullptr || io->get_executor().running_in_this_thread()) {
    boost::asio::post(work, std::move(fn));
    return;
  }
  auto posted = std::make_shared<std::atomic<bool>>(false);
  boost::asio::post(io->get_executor(), detail::OutsideHop<F>{std::move(work), std::move(fn), posted});
  posted->store(true, std::memory_order_release);
  posted->notify_one();
}

}  // namespace zelk
