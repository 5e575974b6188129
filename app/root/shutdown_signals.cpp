/*
 * Turns SIGTERM and SIGINT into a coroutine on the GLib main loop: a static callback gets the
 * object back from its user data, logs the signal and spawns the cleanup in scope_.
 */
#include "app/root/shutdown_signals.h"

#include <glib-unix.h>
#include <signal.h>

#include "app/actions/system/system_action.h"
#include "app/common/print/print.h"

namespace zelk::app {

ShutdownSignals::~ShutdownSignals() {
  // Id 0 means no source was added. A source left behind would call back with a destroyed object.
  if (term_source_ != 0) g_source_remove(term_source_);
  if (int_source_ != 0) g_source_remove(int_source_);
}

void ShutdownSignals::registerHandlers() {
  if (term_source_ == 0) term_source_ = g_unix_signal_add(SIGTERM, &ShutdownSignals::OnSignal, this);
  if (int_source_ == 0) int_source_ = g_unix_signal_add(SIGINT, &ShutdownSignals::OnInterrupt, this);
}

gboolean ShutdownSignals::OnSignal(gpointer self) {
  static_cast<ShutdownSignals*>(self)->Received("SIGTERM");
  // Keeping the source also keeps term_source_ valid for the destructor.
  return G_SOURCE_CONTINUE;
}

gboolean ShutdownSignals::OnInterrupt(gpointer self) {
  static_cast<ShutdownSignals*>(self)->Received("SIGINT");
  return G_SOURCE_CONTINUE;
}

void ShutdownSignals::Received(const char* name) {
  ui::commonPrint().log(std::string("received ") + name + ", cleaning up...");
  scope_.Spawn(shutdownCleanup());
}

ui::Task<void> ShutdownSignals::shutdownCleanup() {
  const auto& shell = container_.read(systemShellProvider);
  if (shell && shell->stopSystemProxy) {
    // A failed proxy stop is swallowed so that the exit below still starts.
    try {
      (void)co_await shell->stopSystemProxy(true);
    } catch (...) {
    }
  }
  auto& system = container_.notifier(systemActionProvider);
  // A second signal spawns a second cleanup; this check keeps it from starting another exit.
  if (!system.isExiting()) (void)co_await system.handleExit();
}

}  // namespace zelk::app
