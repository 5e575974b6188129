#include "kernel/common/context/end_post.h"

#include <utility>

#include "kernel/common/runtime/post_from_outside.h"

namespace zelk {

EndPost::EndPost(const Context& ctx, boost::asio::any_io_executor ex, std::function<void()> fn) {
  if (!ctx.CanEnd()) return;  // nothing to watch: no action, no entry in the loop's end list
  watch_ = ctx.AfterFunc([ex, fn = std::move(fn)]() mutable { PostReleasingWork(ex, std::move(fn)); });
  loop_end_ = LoopEndAction(ex, [watch = watch_] { watch.StopAndWait(); });
}

void EndPost::Stop() {
  (void)watch_.StopAndWait();
  loop_end_.Stop();
}

}  // namespace zelk
