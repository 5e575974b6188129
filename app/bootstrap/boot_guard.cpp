/*
 * Supplies a constant boot decision and the text forms of decisions. evaluate ignores its argument
 * and returns a default BootDecision, and bootGuard hands out one shared guard.
 */
#include "app/bootstrap/boot_guard.h"

namespace zelk::app {
namespace {

const char* RecoveryName(BootRecovery r) {
  switch (r) {
    case BootRecovery::none:
      return "none";
    case BootRecovery::launchInterrupted:
      return "launchInterrupted";
    case BootRecovery::crashDetected:
      return "crashDetected";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "none";
}

}  // namespace

std::string BootRecoveryText(BootRecovery recovery) { return std::string("BootRecovery.") + RecoveryName(recovery); }

std::string BootDecision::Text() const {
  return std::string("BootDecision(") + RecoveryName(recovery) + ", failures: " + std::to_string(failures) +
         ", profile: " + (profile ? std::to_string(*profile) : "null") +
         ", confirmed: " + (confirmed ? "true" : "false") + ", exit: " + (exitCode ? std::to_string(*exitCode) : "-") +
         ")";
}

BootDecision BootGuard::evaluate(std::optional<int64_t>) const { return BootDecision{}; }

const BootGuard& bootGuard() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static const BootGuard guard;
  return guard;
}

}  // namespace zelk::app
