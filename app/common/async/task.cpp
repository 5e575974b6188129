#include "app/common/async/task.h"

#include "app/common/print/print.h"

namespace zelk::ui {

Future<Unit> Delay(Duration delay) {
  Completer<Unit> c;
  auto timer = std::make_shared<Timer>();
  *timer = Timer(delay, [c, timer]() mutable {
    c.Complete(Unit{});
    timer.reset();  // the timer holds itself until it fires
  });
  return c.future();
}

namespace detail {

void Detached::promise_type::unhandled_exception() const noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    commonPrint().log(std::string("Uncaught error in a task: ") + e.what(), PrintLevel::error);
  } catch (...) {
    commonPrint().log("Uncaught error in a task", PrintLevel::error);
  }
}

Detached RunDetached(Task<void> task) { co_await task; }

}  // namespace detail
}  // namespace zelk::ui
