// SIGTERM and SIGINT end the application through its ordered exit: the desktop's proxy
// settings are switched off first, then the exit starts unless it already runs. Watching a
// signal replaces its default action for the rest of the process.
#pragma once

#include <glib.h>

#include <functional>

#include "app/common/async/async.h"
#include "app/store/store.h"

namespace zelk::app {

class ShutdownSignals {
 public:
  explicit ShutdownSignals(ui::store::Container& container) : container_(container) {}
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Watches SIGTERM, then SIGINT, on the main loop.
  void registerHandlers();
  // What a signal runs: the system proxy stopped (with a DNS flush), then the exit once.
  ui::Task<void> shutdownCleanup();

 private:
  static gboolean OnSignal(gpointer self);
  static gboolean OnInterrupt(gpointer self);
  void Received(const char* name);

  ui::store::Container& container_;
  guint term_source_ = 0;
  guint int_source_ = 0;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
