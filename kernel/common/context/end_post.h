// Cutting a task's wait short when its context ends, from whichever thread ends it, by posting
// to the task's own event loop.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/runtime/loop_end.h"

namespace zelk {

// While it lives, the end of `ctx` posts `fn` to `ex`, an executor of the waiting task's event
// loop (its strand, mostly). The context may end on another thread as that loop is destroyed:
// the post then goes through the loop's own queue, which shuts down after the loop's end
// actions (a strand may shut down before them), and the loop's end takes the watch out
// before that queue lets go of its handlers, or before the loop is gone with the task still
// parked on something the loop does not own. fn may thus never run: it must own what it uses.
class EndPost {
 public:
  EndPost(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> fn);
  EndPost(const EndPost&) = delete;
  EndPost& operator=(const EndPost&) = delete;
  ~EndPost() { Stop(); }

  // Takes the watch out, waiting for a post that has begun on another thread. Idempotent. Not
  // to be called from within fn.
  void Stop();

 private:
  AfterFuncStop watch_;
  LoopEndAction loop_end_;
};

}  // namespace zelk
