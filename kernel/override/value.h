// What the override language does with one or two values of the kernel's value tree: type
// names, truthiness, numbers, text and YAML forms, the two equalities, ordering, containment,
// merging, flattening, duplicate keys and the binary operators.
//
// The value tree is immutable, so the copies that the language makes before storing a value
// elsewhere cost nothing here: sharing a value between two places can never be observed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/value.h"

namespace zelk::override {

using structure::List;
using structure::Map;
using structure::Value;

// What an expression produces for one input.
using overrideStream = std::vector<Value>;
// One value, or nullopt for the no-match marker (the expression produced nothing).
using overrideSingle = std::optional<Value>;

// A mapping is a map whose keys are all texts; any other map is an opaque other value.
const Map* overrideMapping(const Value& v);
bool overrideIsScalar(const Value& v);
// The entries of a map in ascending byte order of their keys (in their text forms).
std::vector<const Map::Entry*> sortedOverrideEntries(const Map& m);
bool overrideTruthy(const Value& v);
// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map", or "structure.Map" for
// a map with keys that are not texts.
std::string overrideType(const Value& v);

struct overrideNumberInfo {
  double real = 0;
  bool integer = false;
  bool number = false;
};
overrideNumberInfo overrideNumber(const Value& v);

// The text form of a scalar (null gives "null"; other values their compact form).
std::string overrideText(const Value& v);
// A real with the fewest digits that read back, plain for exponents -4 to 5, else as 1e+06.
std::string formatOverrideReal(double d, bool is32);
// The value as one YAML document: block style, four-space indentation, sorted keys, ending
// with a line break.
Result<std::string> overrideYamlText(const Value& v);

// Charges one step per node of the value as if every shared part were written out, and fails
// beyond kMaxOverrideValueDepth levels: what an override leaves in an entry must be as cheap
// for every later reader to walk as it was for the override to build.
Result<void> chargeOverrideTree(const Value& v);

Result<bool> overrideEqual(const Value& a, const Value& b);
bool overrideYQEqual(const Value& a, const Value& b);
Result<bool> overrideContains(const Value& a, const Value& b);
Result<int> compareOverrideValues(const Value& l, const Value& r);
Result<int> compareOverrideSortValues(const Value& l, const Value& r);
Result<Value> mergeOverrideMaps(const Value& l, const Value& r);
// A negative depth flattens without limit.
Result<Value> flattenOverrideArray(const Value& array, std::int64_t depth);
Result<std::string> overrideUniqueKey(const Value& v);

Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& l, const Value& r);
Result<Value> evaluateOverrideBinary(std::string_view op, const Value& l, const Value& r);

// Cuts text at every separator, empty pieces kept; an empty separator cuts it into its UTF-8
// sequences (an empty text then gives no piece).
Result<List> splitOverrideText(std::string_view text, std::string_view sep);

}  // namespace zelk::override
