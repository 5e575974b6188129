/*
 * Runs the detached root coroutines behind a task scope and turns a timer into a future. A root is
 * linked into its scope's list before it first runs, and leaves it either by finishing, when it
 * unlinks and frees itself, or through Cancel, which destroys it where it is suspended.
 */
#include "app/common/async/task.h"

#include "app/common/print/print.h"

namespace zelk::ui {

Future<Unit> Delay(Duration delay) {
  Completer<Unit> c;
  auto f = c.future();
  auto timer = std::make_shared<Timer>();
  *timer = Timer(delay, [c = std::move(c), timer]() mutable {
    c.Complete(Unit{});
    timer.reset();  // the timer holds itself until it fires
  });
  return f;
}

namespace detail {

void Root::promise_type::Leave::await_suspend(std::coroutine_handle<promise_type> h) const noexcept {
  // Unlinks first, because the scope pointer and the iterator live in the promise that destroy
  // frees.
  if (TaskScope* scope = h.promise().scope) scope->roots_.erase(h.promise().it);
  h.destroy();
}

void Root::promise_type::unhandled_exception() const noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    commonPrint().log(std::string("Uncaught error in a task: ") + e.what(), PrintLevel::error);
  } catch (...) {
    commonPrint().log("Uncaught error in a task", PrintLevel::error);
  }
}

Root RunDetached(Task<void> task) { co_await std::move(task); }

}  // namespace detail

void TaskScope::Adopt(detail::Root root) {
  AssertMainThread("TaskScope");
  roots_.push_front(root.h);
  root.h.promise().scope = this;
  // Set before the resume: a task that never suspends reaches Leave inside it and erases itself
  // through this iterator.
  root.h.promise().it = roots_.begin();
  root.h.resume();
}

void TaskScope::Cancel() {
  AssertMainThread("TaskScope");
  while (!roots_.empty()) {
    auto h = roots_.front();
    roots_.pop_front();
    h.promise().scope = nullptr;
    h.destroy();
  }
}

TaskScope& ProcessScope() {
  static auto* scope = new TaskScope;  // lives until the process ends
  return *scope;
}

}  // namespace zelk::ui
