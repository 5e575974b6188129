/*
 * Runs small faulty reads and a shift, through the header's inline helpers or in a coroutine's own
 * body, with operands loaded at run time, so that a sanitizer build stops there and a test can
 * match its report.
 */
#include "tests/sanitizers/faults.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::sanitizer_faults {

namespace {
// Read at run time, so that no build folds the faulty operands.
volatile std::size_t past_four = 4;
volatile int int_width = 32;
}  // namespace

bool LibraryHasTheSanitizers() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

int ReadOnePastAHeapArray() {
  std::vector<int> values(4);
  return ReadAt(values, past_four);
}

int ReadOnePastAStackArray() { return ReadLocalAt(past_four); }

int ShiftPastTheWidth() { return ShiftLeft(1, int_width); }

boost::asio::awaitable<int> ReadOnePastAHeapArrayAfterAWait() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  std::vector<int> values(4);
  // The pointer is volatile as well, which hides from the optimiser that it leads to four
  // elements.
  const int* volatile data = values.data();
  co_return data[past_four];
}

void StoreAt(int* values, std::size_t index, int value) { values[index] = value; }

}  // namespace zelk::sanitizer_faults
