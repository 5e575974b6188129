// What the statements of a compiled override do to one proxy entry: assignments (optionally
// through a conditional target), deletions and filters.
#pragma once

#include <vector>

#include "kernel/override/syntax.h"
#include "kernel/override/value.h"

namespace zelk::override {

// A value found while resolving an assignment target, with the concrete path (fields and
// indexes only) at which it was found.
struct overrideTargetSelection {
  Value value;
  std::vector<overridePathSegment> path;
};

// Edits the entry, a mapping, in place; on failure the edits made so far stay.
Result<void> applyOverrideStatement(const overrideStatement& statement, Value& entry);

Result<std::vector<overrideTargetSelection>> resolveOverrideTarget(const overrideAssignmentTarget& target,
                                                                   const Value& root);
Result<Value> deleteOverridePaths(const Value& value, const std::vector<overridePath>& paths);

}  // namespace zelk::override
