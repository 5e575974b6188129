// Faults in library code that only the sanitizer build reports. The helpers are defined here,
// inline, so that a test unit calling them emits a copy of its own: the link keeps one copy of
// each, and it must be the library's, which has the library's checks (the test build compiles
// test code with fewer: CMakeLists.txt, cmake/test_link_launcher.sh).
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zelk::sanitizer_faults {

inline int ReadAt(const std::vector<int>& values, std::size_t index) {
  const int* data = values.data();
  return data[index];
}

inline int ReadLocalAt(std::size_t index) {
  int local[4] = {1, 2, 3, 4};
  const volatile int* data = local;
  return data[index];
}

inline int ShiftLeft(int value, int by) { return value << by; }

// Whether the library code was compiled with the sanitizers (asked of the library, not of the
// test, whose own code may be compiled with fewer checks).
bool LibraryHasTheSanitizers();

// Library functions that call the helpers out of bounds (an index one past the end, a shift
// past the width).
int ReadOnePastAHeapArray();
int ReadOnePastAStackArray();
int ShiftPastTheWidth();

// A library coroutine that waits once on its executor, then reads one past the end of a heap
// array in its own body: the read is in the part that its resumption runs.
boost::asio::awaitable<int> ReadOnePastAHeapArrayAfterAWait();

// A library function that stores into memory its caller owns, out of line, so that the check is
// the library's and the bounds are the caller's: a test's stack array or global.
void StoreAt(int* values, std::size_t index, int value);

}  // namespace zelk::sanitizer_faults
