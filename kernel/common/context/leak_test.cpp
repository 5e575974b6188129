// Children that are dropped leave nothing behind in a parent that lives on.
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "kernel/common/context/context.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_SANITIZED_HEAP 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Lets the timer thread finish the stops queued so far (it frees stopped timers), then gives
// freed memory back, so that a sanitizer's quarantine does not count as use.
void SettleHeap() {
  std::promise<void> drained;
  (void)AfterFunc(0ms, [&] { drained.set_value(); });
  drained.get_future().wait();
#ifdef ZELK_SANITIZED_HEAP
  __sanitizer_purge_allocator();
#else
  malloc_trim(0);
#endif
}

// Bytes held by live heap blocks: every registration a parent keeps is one.
size_t LiveHeapBytes() {
#ifdef ZELK_SANITIZED_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

struct DropCase {
  const char* name;
  std::function<void(const Context& parent)> make_and_drop;
};

TEST(Context, DroppedChildrenOfALiveParentLeaveNothingBehind) {
  const DropCase cases[] = {
      {"WithCancel", [](const Context& p) { auto child = WithCancel(p); }},
      {"WithTimeout", [](const Context& p) { auto child = WithTimeout(p, 1h); }},
      {"WithCancelCause", [](const Context& p) { auto child = WithCancelCause(p); }},
      {"grandchild",
       [](const Context& p) {
         auto child = WithCancel(p);
         auto grandchild = WithCancel(child.first);
       }},
      {"a parent of its own",
       [](const Context&) {
         auto own = WithCancel(Context::Background());
         auto child = WithCancel(own.first);
       }},
  };
  constexpr int kChildren = 50'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
    // A first round grows the allocator (and a sanitizer's quarantine) to its working size.
    for (int i = 0; i < kChildren; ++i) c.make_and_drop(parent);
    SettleHeap();
    const size_t heap_before = LiveHeapBytes();
    const size_t rss_before = ResidentBytes();
    for (int i = 0; i < kChildren; ++i) c.make_and_drop(parent);
    SettleHeap();
    // Each registration left behind would keep well over 100 bytes: 5 MB for all of them.
    EXPECT_LT(LiveHeapBytes(), heap_before + (1u << 20));
    EXPECT_LT(ResidentBytes(), rss_before + (4u << 20));
    EXPECT_FALSE(parent.Done());
  }
}

}  // namespace
}  // namespace zelk
