/*
 * Pushes error text to the kernel log and to standard error. Two atomic flags steer it without a
 * lock: one adds debug copies once InitCoreDebug finds its variable non-empty, the other mutes
 * delivery errors after the first. ClearDeliveryErrorShown lowers the second again.
 */
#include "core/corelog/corelog.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "kernel/common/log/log.h"

namespace zelk::core {
namespace {
std::atomic<bool> g_core_debug{false};
std::atomic<bool> g_delivery_error_shown{false};
}  // namespace

void InitCoreDebug() {
  const char* v = std::getenv("NIMBRA_CORE_DEBUG");
  g_core_debug = v != nullptr && *v != '\0';
}

bool CoreDebug() { return g_core_debug.load(); }

void WriteStderrLine(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void LogErrorText(std::string message) {
  if (CoreDebug()) WriteStderrLine("[ERROR] " + message);
  log::Errorln("{}", message);
}

void LogFatalToStderrText(std::string message) {
  LogErrorText(message);
  WriteStderrLine("[CORE] " + message);
}

void LogDeliveryErrorText(std::string message) {
  // exchange reads and raises the flag in one step, so of several tasks failing at once just one
  // writes its line.
  if (!g_delivery_error_shown.exchange(true)) WriteStderrLine("[ERROR] " + message);
}

void ClearDeliveryErrorShown() { g_delivery_error_shown = false; }

}  // namespace zelk::core
