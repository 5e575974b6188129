/*
 * Callbacks queue in id order and run from one posted dispatch, so neither Add nor Finish calls
 * them inline.
 */
#include "app/common/async/future.h"

#include <algorithm>

#include "app/common/print/print.h"

namespace zelk::ui::detail {

uint64_t StateBase::Add(Callback fn) {
  AssertMainThread("Future callback");
  const uint64_t id = next_id++;
  callbacks.push_back(Entry{id, std::move(fn)});
  // Finish has already run here, so a late callback must request its own dispatch.
  if (done) Schedule();
  return id;
}

void StateBase::Remove(uint64_t id) {
  AssertMainThread("Future callback removal");
  std::erase_if(callbacks, [id](const Entry& e) { return e.id == id; });
}

void StateBase::Finish() {
  done = true;
  if (!callbacks.empty()) Schedule();
}

void StateBase::Schedule() {
  if (scheduled) return;
  scheduled = true;
  // The captured pointer keeps the state alive until the dispatch, even if its last handle goes.
  Post([self = shared_from_this()] { self->Dispatch(); });
}

void StateBase::Dispatch() {
  // Cleared before the loop so that an Add made by a callback can post again.
  scheduled = false;
  // Callbacks added by these ones run in a later dispatch; removed ones are gone from the list.
  const uint64_t end = next_id;
  while (!callbacks.empty() && callbacks.front().id < end) {
    Callback fn = std::move(callbacks.front().fn);
    // Erased before the call, because fn may itself change the vector through Add or Remove.
    callbacks.erase(callbacks.begin());
    try {
      fn();
    } catch (const std::exception& e) {
      commonPrint().log(std::string("Uncaught error in a future callback: ") + e.what(), PrintLevel::error);
    }
  }
}

}  // namespace zelk::ui::detail
