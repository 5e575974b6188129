// The crash-loop guard's decision for this start. On this platform the guard keeps no marker,
// counter or time stamp: every start is decided "none", so the root screen never offers a
// recovery dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk::app {

enum class BootRecovery { none, launchInterrupted, crashDetected };
// "BootRecovery.<name>".
std::string BootRecoveryText(BootRecovery recovery);

struct BootDecision {
  BootRecovery recovery = BootRecovery::none;
  int failures = 0;
  std::optional<int64_t> profile;
  bool confirmed = false;
  std::optional<int> exitCode;
  bool operator==(const BootDecision&) const = default;

  // "BootDecision(<recovery name>, failures: N, profile: P, confirmed: B, exit: E or -)".
  std::string Text() const;
};

class BootGuard {
 public:
  // The same decision whatever the profile.
  BootDecision evaluate(std::optional<int64_t> profileId) const;
  // After the attach sequence and during the exit's clean-up: nothing to record here.
  void markLaunchCompleted() const {}
  void markCleanExit() const {}
};

const BootGuard& bootGuard();

}  // namespace zelk::app
