/*
 * Builds ids that rise with the clock. Callers reach one process-wide object; id() holds the mutex
 * while it reads the clock and IdAt turns the reading into an id, using the last time and sequence
 * it stored.
 */
#include "app/common/utils/snowflake.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace zelk::ui {
namespace {
std::mutex g_mu;
int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

Snowflake& Snowflake::instance() {
  static Snowflake s;
  return s;
}

Result<int64_t> Snowflake::IdAt(int64_t now) {
  if (now < last_) {
    return Fail(Error::Argument("Clock moved backwards. Refusing to generate id for " + std::to_string(last_ - now) +
                                " milliseconds"));
  }
  if (now == last_) {
    // The mask wraps 4095 to 0, which means the 4096 ids of this millisecond are used up, so the
    // loop below waits for a later one.
    sequence_ = (sequence_ + 1) & 0xfff;
    if (sequence_ == 0) {
      while (now <= last_) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        now = NowMillis();
      }
    }
  } else {
    sequence_ = 0;
  }
  last_ = now;
  return ((now - kEpochMillis) << 22) | 4096 | sequence_;
}

Result<int64_t> Snowflake::id() {
  std::lock_guard lock(g_mu);
  return IdAt(NowMillis());
}

Result<int64_t> Snowflake::buildId(std::optional<int64_t> id) {
  if (id) return *id;
  return this->id();
}

int64_t FreshId() {
  for (;;) {
    auto r = Snowflake::instance().id();
    if (r) return *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zelk::ui
