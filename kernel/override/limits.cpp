/*
 * Keeps a per-thread step budget that the outermost scope opens and closes; nested scopes leave it
 * alone, so their work draws on the same steps.
 */
#include "kernel/override/limits.h"

namespace zelk::override {
namespace {

struct Budget {
  bool active = false;
  std::uint64_t left = 0;
};

thread_local Budget budget;

}  // namespace

overrideEvalScope::overrideEvalScope() {
  if (budget.active) return;
  budget.active = true;
  budget.left = kOverrideEvalSteps;
  owner_ = true;
}

overrideEvalScope::~overrideEvalScope() {
  if (owner_) budget.active = false;
}

Result<void> chargeOverride(std::uint64_t steps) {
  if (!budget.active) return {};
  if (steps > budget.left) {
    // Emptied so that later charges of a step or more keep failing in this scope.
    budget.left = 0;
    return Fail(Error("expression exceeds the evaluation limit"));
  }
  budget.left -= steps;
  return {};
}

Result<void> checkOverrideDepth(int depth) {
  if (depth > kMaxOverrideValueDepth) return Fail(Error("value nests too deeply"));
  return {};
}

}  // namespace zelk::override
