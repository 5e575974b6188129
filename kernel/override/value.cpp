/*
 * Holds the value semantics of the override language: type names, texts, equality, ordering,
 * containment and the binary operators. evaluateOverrideBinary picks a routine by operator; that
 * routine handles texts, lists and mappings itself and leaves the remaining pairs to
 * evaluateOverrideNumbers. Most routines rest on two classifiers, overrideMapping (a map whose
 * keys are all texts) and overrideNumber (integers and reals seen as a double). Recursive walks
 * check their depth and charge the running evaluation as they go, so even an equality test returns
 * a Result that can fail.
 */
#include "kernel/override/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "kernel/common/utils/text.h"
#include "kernel/override/limits.h"
#include "kernel/override/quote.h"
#include "kernel/override/utf8.h"

namespace zelk::override {
namespace {

using structure::ValueKind;

// Integers go through their real values, as the language's arithmetic prescribes; reals
// beyond the signed range saturate.
std::int64_t toInt64(double d) {
  // These checks come first because casting a NaN or an out-of-range double is undefined. The
  // upper bound is 2^63 itself, since the largest signed value has no exact double, hence >=; the
  // lower bound is exact and castable, hence a plain <.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

Value listValue(List l) { return Value(std::move(l)); }

// Kinds must match exactly at each level, so an integer and a real inside two lists differ even at
// the same value. Numbers at the top do not get here from overrideEqual, which compares them
// itself.
Result<bool> strictEqual(const Value& a, const Value& b, int depth) {
  if (auto ok = checkOverrideDepth(depth); !ok) return Fail(ok.error());
  if (auto ok = chargeOverride(1); !ok) return Fail(ok.error());
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case ValueKind::kNull:
      return true;
    case ValueKind::kBool:
      return a.AsBool() == b.AsBool();
    case ValueKind::kInt:
      return a.AsInt() == b.AsInt();
    case ValueKind::kUint:
      return a.AsUint() == b.AsUint();
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return a.AsFloat() == b.AsFloat();
    case ValueKind::kString:
      return a.AsString() == b.AsString();
    case ValueKind::kList: {
      const List& x = a.AsList();
      const List& y = b.AsList();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        auto eq = strictEqual(x[i], y[i], depth + 1);
        // Returning eq as it stands passes on either the failure or the false.
        if (!eq || !*eq) return eq;
      }
      return true;
    }
    case ValueKind::kMap: {
      const Map* x = overrideMapping(a);
      const Map* y = overrideMapping(b);
      // If one side has a key that is not a text, the two are unequal; if both do, the comparison
      // falls back to the general equality of values.
      if (x == nullptr || y == nullptr) return x == y && a == b;
      // With equal sizes, finding each key of one side in the other is enough, and the order of
      // keys does not matter.
      if (x->size() != y->size()) return false;
      for (const auto& [k, v] : *y) {
        const Value* other = x->Find(k.AsString());
        if (other == nullptr) return false;
        auto eq = strictEqual(*other, v, depth + 1);
        if (!eq || !*eq) return eq;
      }
      return true;
    }
  }
  return false;
}

// Declared ahead because matched and contains call each other.
Result<bool> contains(const Value& a, const Value& b, int depth);

// Whether some element of `a` equals or contains x.
Result<bool> matched(const List& a, const Value& x, int depth) {
  for (const Value& y : a) {
    // Equality has to be tried first: contains is false for two numbers, booleans or nulls, even
    // equal ones.
    auto eq = overrideEqual(y, x);
    if (!eq) return eq;
    if (*eq) return true;
    auto in = contains(y, x, depth + 1);
    if (!in) return in;
    if (*in) return true;
  }
  return false;
}

// A text contains its substrings, a list contains another if each of that one's elements is
// matched, and a mapping needs each key of b with an equal or contained value. One element may
// match several times, so [1] contains [1, 1]. An empty list or mapping is contained in its own
// kind.
Result<bool> contains(const Value& a, const Value& b, int depth) {
  if (auto ok = checkOverrideDepth(depth); !ok) return Fail(ok.error());
  if (auto ok = chargeOverride(1); !ok) return Fail(ok.error());
  if (a.IsString()) return b.IsString() && a.AsString().find(b.AsString()) != std::string::npos;
  if (a.IsList()) {
    // A single value is looked for as if it were one element, by containment too: ["foobar"]
    // contains "foo".
    if (!b.IsList()) return matched(a.AsList(), b, depth);
    for (const Value& x : b.AsList()) {
      auto m = matched(a.AsList(), x, depth);
      if (!m || !*m) return m;
    }
    return true;
  }
  const Map* am = overrideMapping(a);
  if (am == nullptr) return false;
  const Map* bm = overrideMapping(b);
  if (bm == nullptr) return false;
  for (const auto& [k, v] : *bm) {
    const Value* mine = am->Find(k.AsString());
    if (mine == nullptr) return false;
    auto eq = overrideEqual(*mine, v);
    if (!eq) return eq;
    if (*eq) continue;
    auto in = contains(*mine, v, depth + 1);
    if (!in || !*in) return in;
  }
  return true;
}

// Both sides must pass overrideMapping, as its result is dereferenced unchecked. The left side is
// copied and the right side laid over it, going deeper only where both hold mappings; otherwise
// the right value replaces the left, lists and nulls included. {a: {b: 1}, c: 1} with {a: {d: 2},
// c: null} gives {a: {b: 1, d: 2}, c: null}.
Result<Value> merge(const Value& l, const Value& r, int depth) {
  if (auto ok = checkOverrideDepth(depth); !ok) return Fail(ok.error());
  Map out = *overrideMapping(l);
  for (const auto& [k, v] : *overrideMapping(r)) {
    if (auto ok = chargeOverride(1); !ok) return Fail(ok.error());
    const Value* mine = out.Find(k.AsString());
    if (mine != nullptr && overrideMapping(*mine) != nullptr && overrideMapping(v) != nullptr) {
      auto nested = merge(*mine, v, depth + 1);
      if (!nested) return nested;
      out.Set(k, std::move(*nested));
    } else {
      out.Set(k, v);
    }
  }
  return Value(std::move(out));
}

// depth is the number of list levels still to open, and a negative one never reaches 0, so it
// opens them all. level counts the recursion for the depth check. [1, [2, [3]]] with depth 1 gives
// [1, 2, [3]].
Result<void> flattenInto(const List& in, std::int64_t depth, List& out, int level) {
  if (auto ok = checkOverrideDepth(level); !ok) return ok;
  for (const Value& e : in) {
    if (auto ok = chargeOverride(1); !ok) return ok;
    if (e.IsList() && depth != 0) {
      auto ok = flattenInto(e.AsList(), depth > 0 ? depth - 1 : depth, out, level + 1);
      if (!ok) return ok;
    } else {
      out.push_back(e);
    }
  }
  return {};
}

// Texts that would read back as something else than a text, or that YAML cannot hold as a
// plain scalar, are double-quoted.
bool isPlainSafe(const std::string& s) {
  // The resolver catches texts such as true or 12, which would read back as a boolean or a number.
  // "<<" is listed apart because YAML uses it as the merge key.
  if (s.empty() || s == "<<" || !structure::ResolveYamlScalar(s).IsString()) return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`~ \t").find(s.front()) != std::string_view::npos) {
    return false;
  }
  if (s.back() == ' ' || s.back() == ':' || s.back() == '\t') return false;
  // Inside a plain scalar, a colon with a space would start a mapping value and a space with # a
  // comment.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they
  // would count as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string yamlString(const std::string& s) {
  if (isPlainSafe(s)) return s;
  return utils::Quote(s);
}

// YAML has its own spellings for NaN and the infinities, unlike those formatOverrideReal gives to
// messages and texts.
std::string yamlReal(double d, bool is32) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  return formatOverrideReal(d, is32);
}

std::string yamlScalar(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kFloat32:
      return yamlReal(v.AsFloat(), true);
    case ValueKind::kFloat64:
      return yamlReal(v.AsFloat(), false);
    case ValueKind::kString:
      return yamlString(v.AsString());
    default:
      return overrideText(v);
  }
}

// Empty lists and mappings do not count as blocks: they are written as [] or {} on the line of
// their key or dash.
bool isBlock(const Value& v) { return (v.IsList() && !v.AsList().empty()) || (v.IsMap() && !v.AsMap().empty()); }

// Block style: mappings and sequences nested under a key are indented by four spaces, and
// a nested container in a sequence starts on the dash's line ("-   key: value").
Result<void> writeYaml(const Value& v, std::size_t indent, std::string& out, int depth) {
  if (auto ok = checkOverrideDepth(depth); !ok) return ok;
  // Each node writes a line of about its indentation's length.
  if (auto ok = chargeOverride(1 + (indent + 8) / 16); !ok) return ok;
  const std::string pad(indent, ' ');
  if (!isBlock(v)) {
    if (v.IsList()) {
      out += "[]\n";
    } else if (v.IsMap()) {
      out += "{}\n";
    } else {
      out += yamlScalar(v) + "\n";
    }
    return {};
  }
  if (v.IsMap()) {
    // Sorting makes the text depend on the content alone, not on insertion order;
    // overrideUniqueKey relies on this.
    for (const Map::Entry* e : sortedOverrideEntries(v.AsMap())) {
      out += pad + yamlScalar(e->first) + ":";
      if (isBlock(e->second)) {
        out += "\n";
        if (auto ok = writeYaml(e->second, indent + 4, out, depth + 1); !ok) return ok;
      } else {
        // A value on its key's line needs no padding, and indent 0 also keeps its charge low.
        out += " ";
        if (auto ok = writeYaml(e->second, 0, out, depth + 1); !ok) return ok;
      }
    }
    return {};
  }
  for (const Value& item : v.AsList()) {
    if (!isBlock(item)) {
      out += pad + "- ";
      if (auto ok = writeYaml(item, 0, out, depth + 1); !ok) return ok;
      continue;
    }
    // A block item first writes itself with indent + 4 leading spaces, and those are then
    // overwritten by a dash prefix of the same length. At indent 0, "    a: 1" becomes "-   a: 1".
    // This works because a block's text starts with its own padding.
    const std::size_t start = out.size();
    if (auto ok = writeYaml(item, indent + 4, out, depth + 1); !ok) return ok;
    out.replace(start, indent + 4, pad + "-   ");
  }
  return {};
}

}  // namespace
}  // namespace zelk::override

namespace zelk::override {

// Accepts a map only if all its keys are texts, which is what lets callers use AsString on keys
// without asking. An empty map passes. The pointer leads into v and must not outlive it.
const Map* overrideMapping(const Value& v) {
  if (!v.IsMap()) return nullptr;
  const Map& m = v.AsMap();
  for (const auto& e : m) {
    if (!e.first.IsString()) return nullptr;
  }
  return &m;
}

// The result points into m, so m must stay alive and unchanged while it is used.
std::vector<const Map::Entry*> sortedOverrideEntries(const Map& m) {
  std::vector<const Map::Entry*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const Map::Entry* a, const Map::Entry* b) {
    // For two texts this gives the same order as overrideText would, without copying them.
    if (a->first.IsString() && b->first.IsString()) return a->first.AsString() < b->first.AsString();
    return overrideText(a->first) < overrideText(b->first);
  });
  return out;
}

bool overrideIsScalar(const Value& v) { return !v.IsList() && !v.IsMap(); }

// Null and false are the falsy values; 0, an empty text and empty containers are truthy.
bool overrideTruthy(const Value& v) { return !v.IsNull() && !(v.IsBool() && !v.AsBool()); }

std::string overrideType(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return "!!null";
    case ValueKind::kBool:
      return "!!bool";
    case ValueKind::kInt:
    case ValueKind::kUint:
      return "!!int";
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return "!!float";
    case ValueKind::kString:
      return "!!str";
    case ValueKind::kList:
      return "!!seq";
    case ValueKind::kMap:
      // A map with a key that is not a text gets a name of its own, since the operators here do
      // not treat it as a mapping.
      return overrideMapping(v) != nullptr ? "!!map" : "structure.Map";
  }
  return "unknown";
}

// Integers are also given as a double, so beyond 2^53 neighbours can fall together:
// 9007199254740993 becomes 9007199254740992. Comparisons and arithmetic both work on this value.
overrideNumberInfo overrideNumber(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kInt:
      return {static_cast<double>(v.AsInt()), true, true};
    case ValueKind::kUint:
      return {static_cast<double>(v.AsUint()), true, true};
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return {v.AsFloat(), false, true};
    default:
      return {};
  }
}

// Takes the shortest digits that read back as the same number and places the point by the
// exponent. Exponents from -4 to 5 are written out, others in scientific form with at least two
// exponent digits: 100000 stays as it is, 1234567 becomes 1.234567e+06.
std::string formatOverrideReal(double d, bool is32) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A 32-bit real is narrowed first, so that 0.1 stored as a float prints as 0.1 and not with the
  // extra digits of its double.
  auto res = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // like -1.2345e+06
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars does not accept a leading plus.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  // For 0.00012 the digits are 12 and the exponent -4, which gives "0.", three zeros and 12.
  if (exp < 0) return sign + "0." + std::string(-exp - 1, '0') + digits;
  // A whole number gets no decimal point: 1500 has digits 15 and exponent 3, so 3 + 1 - 2 = 2
  // zeros are added.
  if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    return sign + digits + std::string(exp + 1 - digits.size(), '0');
  }
  return sign + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

// A text is returned bare, without quotes, so the text 1 and the number 1 look alike here.
// Equality across kinds and overrideUniqueKey inherit this.
std::string overrideText(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return v.AsBool() ? "true" : "false";
    case ValueKind::kInt:
      return fmt::format("{}", v.AsInt());
    case ValueKind::kUint:
      return fmt::format("{}", v.AsUint());
    case ValueKind::kFloat32:
      return formatOverrideReal(v.AsFloat(), true);
    case ValueKind::kFloat64:
      return formatOverrideReal(v.AsFloat(), false);
    case ValueKind::kString:
      return v.AsString();
    default: {
      std::ostringstream out;
      out << v;
      return out.str();
    }
  }
}

// Nodes are charged while writing, the bytes of the finished text once at the end.
Result<std::string> overrideYamlText(const Value& v) {
  std::string text;
  if (auto ok = writeYaml(v, 0, text, 0); !ok) return Fail(ok.error());
  if (auto ok = chargeOverrideBytes(text.size()); !ok) return Fail(ok.error());
  return text;
}

// Walks with its own stack instead of recursion, carrying each node's depth along. Map values are
// charged, their keys are not.
Result<void> chargeOverrideTree(const Value& v) {
  std::vector<std::pair<const Value*, int>> todo{{&v, 0}};
  while (!todo.empty()) {
    // Copied out of the stack, because pop_back destroys the element.
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (auto ok = checkOverrideDepth(depth); !ok) return ok;
    if (auto ok = chargeOverride(1); !ok) return ok;
    if (node->IsList()) {
      for (const Value& e : node->AsList()) todo.emplace_back(&e, depth + 1);
    } else if (node->IsMap()) {
      for (const auto& e : node->AsMap()) todo.emplace_back(&e.second, depth + 1);
    }
  }
  return {};
}

// Signed and unsigned integers of the same value are equal, but an integer and a real are not: 1
// differs from 1.0.
Result<bool> overrideEqual(const Value& a, const Value& b) {
  overrideNumberInfo x = overrideNumber(a);
  if (x.number) {
    overrideNumberInfo y = overrideNumber(b);
    return y.number && x.integer == y.integer && x.real == y.real;
  }
  return strictEqual(a, b, 0);
}

// The == of the language, looser than overrideEqual between scalars: values of different kinds are
// compared by their text, so 1 equals "1" and true equals "true". Lists and mappings are not equal
// to anything here, not even to themselves.
bool overrideYQEqual(const Value& a, const Value& b) {
  if (!overrideIsScalar(a) || !overrideIsScalar(b)) return false;
  // Null is settled before the comparison by text, otherwise it would equal the text "null".
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  overrideNumberInfo x = overrideNumber(a);
  overrideNumberInfo y = overrideNumber(b);
  if (x.number && y.number) return x.integer == y.integer && x.real == y.real;
  return overrideText(a) == overrideText(b);
}

Result<bool> overrideContains(const Value& a, const Value& b) { return contains(a, b, 0); }

// Unlike equality, ordering ignores whether a number is an integer: 1 and 1.0 compare as 0.
// Numbers and texts do not mix, and booleans, nulls and containers are refused.
Result<int> compareOverrideValues(const Value& l, const Value& r) {
  overrideNumberInfo x = overrideNumber(l);
  if (x.number) {
    overrideNumberInfo y = overrideNumber(r);
    if (!y.number) return Failf("cannot compare number and {}", overrideType(r));
    return x.real < y.real ? -1 : (x.real > y.real ? 1 : 0);
  }
  if (l.IsString() && r.IsString()) {
    // Texts are ordered by unsigned bytes, so "B" comes before "a" and UTF-8 follows code point
    // order.
    int c = l.AsString().compare(r.AsString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return Failf("cannot compare {} and {}", overrideType(l), overrideType(r));
}

namespace {

int sortRank(const Value& v) {
  if (v.IsNull()) return 0;
  if (v.IsBool()) return 1;
  if (overrideNumber(v).number) return 2;
  if (v.IsString()) return 3;
  return 4;
}

}  // namespace

// Unlike compareOverrideValues, this orders values of different kinds: null, booleans, numbers,
// texts, then the rest. The rank alone decides between kinds, so 3 comes before "a". The error for
// containers arises when two of them meet.
Result<int> compareOverrideSortValues(const Value& l, const Value& r) {
  int a = sortRank(l);
  int b = sortRank(r);
  if (a != b) return a < b ? -1 : 1;
  switch (a) {
    case 0:
      return 0;
    case 1:
      // false sorts before true.
      return l.AsBool() == r.AsBool() ? 0 : (l.AsBool() ? 1 : -1);
    case 2:
    case 3:
      return compareOverrideValues(l, r);
    default:
      return Fail(Error("sort only supports scalar array values in override-expr"));
  }
}

// Both sides must be mappings with text keys; merge does not check.
Result<Value> mergeOverrideMaps(const Value& l, const Value& r) { return merge(l, r, 0); }

// The value must be a list, as AsList is taken without a check. A negative depth flattens
// completely.
Result<Value> flattenOverrideArray(const Value& array, std::int64_t depth) {
  List out;
  if (auto ok = flattenInto(array.AsList(), depth, out, 0); !ok) return Fail(ok.error());
  return listValue(std::move(out));
}

// Values that give the same text share a key: the number 1 and the text "1", or two mappings that
// differ only in key order.
Result<std::string> overrideUniqueKey(const Value& v) {
  if (overrideIsScalar(v)) return overrideText(v);
  return overrideYamlText(v);
}

Result<Value> evaluateOverrideNumbers(std::string_view op, const Value& l, const Value& r) {
  overrideNumberInfo x = overrideNumber(l);
  overrideNumberInfo y = overrideNumber(r);
  if (!x.number || !y.number) {
    return Failf("operator {} cannot be used with {} and {}", op, overrideType(l), overrideType(r));
  }
  const bool integers = x.integer && y.integer;
  if (op == "+" || op == "-" || op == "*") {
    if (integers) {
      // Unsigned arithmetic wraps where signed overflow would be undefined. The largest signed
      // value plus 1 comes out as the smallest one.
      auto a = static_cast<std::uint64_t>(toInt64(x.real));
      auto b = static_cast<std::uint64_t>(toInt64(y.real));
      std::uint64_t c = op == "+" ? a + b : (op == "-" ? a - b : a * b);
      return Value(static_cast<std::int64_t>(c));
    }
    return Value(op == "+" ? x.real + y.real : (op == "-" ? x.real - y.real : x.real * y.real));
  }
  // Division yields a real even for two integers, and a zero divisor gives an infinity or NaN
  // instead of an error.
  if (op == "/") return Value(x.real / y.real);
  if (op == "%") {
    if (integers) {
      std::int64_t a = toInt64(x.real);
      std::int64_t b = toInt64(y.real);
      if (b == 0) return Fail(Error("cannot modulo by zero"));
      // The smallest signed value % -1 overflows in C++, and the remainder by -1 is 0 for all
      // integers. Otherwise the sign follows the left side: -7 % 3 is -1.
      if (b == -1) return Value(std::int64_t{0});
      return Value(a % b);
    }
    return Value(std::fmod(x.real, y.real));
  }
  return Failf("unsupported numeric operator {}", quoteOverrideText(op));
}

// An empty separator splits into characters, and an invalid byte becomes a piece of its own.
// Otherwise there is one piece more than separators found, empty pieces included.
Result<List> splitOverrideText(std::string_view text, std::string_view sep) {
  List out;
  if (sep.empty()) {
    for (std::size_t i = 0; i < text.size();) {
      std::uint32_t rune = 0;
      std::size_t n = 0;
      // The return value can be ignored, since n is at least 1 either way and the loop moves on.
      decodeOverrideUtf8(text, i, rune, n);
      if (auto ok = chargeOverride(2); !ok) return Fail(ok.error());  // a value and its text
      out.emplace_back(std::string(text.substr(i, n)));
      i += n;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    if (auto ok = chargeOverride(2); !ok) return Fail(ok.error());
    out.emplace_back(std::string(text.substr(start, at - start)));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when empty: "a,b," gives "a", "b" and "".
  out.emplace_back(std::string(text.substr(start)));
  return out;
}

namespace {

// The left operand's kind decides. A null on the left gives the right side; on the right it is
// neutral for texts and lists, but an error for numbers and mappings.
Result<Value> add(const Value& l, const Value& r) {
  if (l.IsNull()) return r;
  if (l.IsString()) {
    if (r.IsNull()) return l;
    if (r.IsString() || r.IsBool() || overrideNumber(r).number) {
      std::string s = l.AsString() + overrideText(r);
      if (auto ok = chargeOverrideBytes(s.size()); !ok) return Fail(ok.error());
      return Value(std::move(s));
    }
    return Failf("cannot add string and {}", overrideType(r));
  }
  if (l.IsList()) {
    List out = l.AsList();
    if (r.IsList()) {
      out.insert(out.end(), r.AsList().begin(), r.AsList().end());
    } else if (!r.IsNull()) {
      // A value that is not a list is appended as one element: [1] + 2 gives [1, 2].
      out.push_back(r);
    }
    if (auto ok = chargeOverride(out.size()); !ok) return Fail(ok.error());
    return listValue(std::move(out));
  }
  if (const Map* lm = overrideMapping(l)) {
    const Map* rm = overrideMapping(r);
    if (rm == nullptr) return Failf("cannot add mapping and {}", overrideType(r));
    Map out = *lm;
    // A shallow merge, unlike *: a key on both sides takes the right value whole, nested mappings
    // included.
    for (const auto& [k, v] : *rm) out.Set(k, v);
    if (auto ok = chargeOverride(out.size()); !ok) return Fail(ok.error());
    return Value(std::move(out));
  }
  // A number or boolean before a text joins as text: 1 + "a" gives "1a".
  if ((l.IsBool() || overrideNumber(l).number) && r.IsString()) {
    std::string s = overrideText(l) + r.AsString();
    if (auto ok = chargeOverrideBytes(s.size()); !ok) return Fail(ok.error());
    return Value(std::move(s));
  }
  return evaluateOverrideNumbers("+", l, r);
}

Result<Value> subtract(const Value& l, const Value& r) {
  if (l.IsNull()) return r;
  if (l.IsList()) {
    if (!r.IsList()) return Failf("{} cannot be subtracted from !!seq", overrideType(r));
    List out;
    for (const Value& x : l.AsList()) {
      bool drop = false;
      for (const Value& y : r.AsList()) {
        // Uses overrideEqual, so [1] - [1.0] keeps the 1. All equal elements go: [1, 1, 2] - [1]
        // gives [2].
        auto eq = overrideEqual(x, y);
        if (!eq) return Fail(eq.error());
        if (*eq) {
          drop = true;
          break;
        }
      }
      if (!drop) out.push_back(x);
    }
    return listValue(std::move(out));
  }
  return evaluateOverrideNumbers("-", l, r);
}

// Takes integers only, so even 2.0 is refused.
Result<Value> repeat(const std::string& text, const Value& count) {
  if (!count.IsInt() && !count.IsUint()) {
    return Fail(Error("string multiplier must be a non-negative integer"));
  }
  if (count.IsInt() && count.AsInt() < 0) {
    return Fail(Error("string multiplier must be a non-negative integer"));
  }
  std::uint64_t n = count.IsInt() ? static_cast<std::uint64_t>(count.AsInt()) : count.AsUint();
  // The cap comes before the sizes are multiplied, and the charge before memory is reserved, so a
  // huge count fails early.
  if (n > 10'000'000) return Fail(Error("string multiplier cannot exceed 10 million"));
  if (auto ok = chargeOverrideBytes(text.size() * n); !ok) return Fail(ok.error());
  // Doubled rather than appended n times: ten million copies of a short text take a few
  // dozen copies of growing halves instead of ten million small ones.
  const std::size_t total = text.size() * n;
  std::string out;
  out.reserve(total);
  // Skipped for a total of 0, where the seed copy would already be one too many. "ab" times 5
  // grows through 2, 4 and 8 bytes, and the last append is cut to 2 to reach 10.
  if (total > 0) out = text;
  while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
  return Value(std::move(out));
}

// The order of tests matters: a null on the right keeps the left side whatever its kind, and a
// mapping times a text is refused before the text could be repeated. Of two lists the right one
// wins. Text and count may stand in either order.
Result<Value> multiply(const Value& l, const Value& r) {
  if (r.IsNull()) return l;
  if (l.IsNull() && (r.IsList() || overrideMapping(r) != nullptr)) return r;
  if (overrideMapping(l) != nullptr) {
    if (overrideMapping(r) == nullptr) return Failf("cannot multiply mapping and {}", overrideType(r));
    return mergeOverrideMaps(l, r);
  }
  if (l.IsList() && r.IsList()) return r;
  if (l.IsString()) return repeat(l.AsString(), r);
  if (r.IsString()) return repeat(r.AsString(), l);
  return evaluateOverrideNumbers("*", l, r);
}

Result<Value> divide(const Value& l, const Value& r) {
  if (l.IsString()) {
    if (!r.IsString()) return Failf("operator / cannot be used with !!str and {}", overrideType(r));
    // Splitting would give a list with one empty text; an empty text divides into an empty list
    // instead.
    if (l.AsString().empty()) return listValue({});
    auto pieces = splitOverrideText(l.AsString(), r.AsString());
    if (!pieces) return Fail(pieces.error());
    return listValue(std::move(*pieces));
  }
  return evaluateOverrideNumbers("/", l, r);
}

Result<Value> order(std::string_view op, const Value& l, const Value& r) {
  if (!overrideIsScalar(l) || !overrideIsScalar(r)) {
    return Failf("cannot compare {} and {}", overrideType(l), overrideType(r));
  }
  // Null does not order against other scalars: such comparisons are false, not errors. Two nulls
  // satisfy <= and >=.
  if (l.IsNull() || r.IsNull()) {
    return Value(l.IsNull() && r.IsNull() && (op == "<=" || op == ">="));
  }
  auto c = compareOverrideValues(l, r);
  if (!c) return Fail(c.error());
  if (op == "<") return Value(*c < 0);
  if (op == ">") return Value(*c > 0);
  if (op == "<=") return Value(*c <= 0);
  // Reached for ">=", the last of the four operators the dispatcher sends here.
  return Value(*c >= 0);
}

}  // namespace

// Both operands arrive evaluated, so "and" and "or" do not skip the right side here; they yield a
// boolean. "//" yields an operand itself: false // 1 is 1, but 0 // 1 is 0, as 0 is truthy. "!="
// is the exact negation of "==", so it is true for two equal lists.
Result<Value> evaluateOverrideBinary(std::string_view op, const Value& l, const Value& r) {
  if (op == "+") return add(l, r);
  if (op == "-") return subtract(l, r);
  if (op == "*") return multiply(l, r);
  if (op == "/") return divide(l, r);
  if (op == "%") return evaluateOverrideNumbers("%", l, r);
  if (op == "<" || op == ">" || op == "<=" || op == ">=") return order(op, l, r);
  if (op == "==") return Value(overrideYQEqual(l, r));
  if (op == "!=") return Value(!overrideYQEqual(l, r));
  if (op == "and") return Value(overrideTruthy(l) && overrideTruthy(r));
  if (op == "or") return Value(overrideTruthy(l) || overrideTruthy(r));
  if (op == "//") return overrideTruthy(l) ? l : r;
  return Failf("unsupported operator {}", quoteOverrideText(op));
}

}  // namespace zelk::override
