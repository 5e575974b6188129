// The evaluator of override expressions over the kernel's value tree. Every expression
// produces, for one input value, a stream of values; the three entry points ask an expression
// for its stream, for exactly one value, or for the stream of a stream of inputs.
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "kernel/override/syntax.h"
#include "kernel/override/value.h"

namespace zelk::override {

Result<overrideStream> evalOverrideStream(const overrideValueExpr& e, const Value& input);
// No value gives nullopt (the no-match marker); several fail with
// "expression produced N results; collect them with [...]".
Result<overrideSingle> evalOverrideSingle(const overrideValueExpr& e, const Value& input);
Result<overrideStream> evalOverrideStreamInputs(const overrideValueExpr& e, const overrideStream& inputs);

using overrideUpdater = std::function<Result<Value>(const Value& current)>;
using overrideSegments = std::span<const overridePathSegment>;

// The new value for the place that held `value`, with the updater applied at every place the
// path leads to (creating maps, arrays and keys on the way).
Result<Value> updateOverridePath(const Value& value, overrideSegments segments, const overrideUpdater& updater);
Result<overrideStream> lookupOverridePathStream(const Value& value, overrideSegments segments);

// The updater of an assignment operator whose right side is evaluated against `subject` (for
// "=", "+=", "-=", "*=" once, now; for "|=" at every place, against the value there). nullopt
// when the right side produced nothing and the assignment leaves everything as it is.
Result<std::optional<overrideUpdater>> makeOverrideUpdater(overrideTokenKind op, const overrideValueExpr& value,
                                                           const Value& subject);

// The plain functions (functions.cpp).
Result<overrideSingle> evalOverrideFunction(const overrideFunctionExpr& f, const Value& input);

}  // namespace zelk::override
