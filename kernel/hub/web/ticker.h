// A periodic wake-up for the streams, bound to the request's context.
#pragma once

#include <memory>

#include "kernel/common/context/context.h"
#include "kernel/hub/web/http.h"

namespace zelk::web {

class Ticker {
 public:
  Ticker(Context ctx, Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Waits for the next tick (ticks keep their phase); false once the context has ended.
  Task<bool> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Wakes a task that waits for it from any thread; a wake-up with no waiter is kept.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  void Wake();
  // Returns after a Wake (one that came before this call included).
  Task<void> Wait();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelk::web
