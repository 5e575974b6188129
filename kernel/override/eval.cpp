/*
 * Evaluates parsed override expressions against a value; an expression yields a stream of zero or
 * more values, or an error. evalOverrideStream is the recursive core: it hands a node to evalNode,
 * which deals with pipelines, unions, paths, binary operators and stream functions and wraps the
 * other kinds, which give at most one value, into a stream. Assignments build an updater and let
 * updateAt rebuild the tree along a path, so the input stays unmodified. An empty stream means no
 * match and differs from a stream holding null. Work is charged along the way, and a failed charge
 * ends the evaluation like other errors.
 */
#include "kernel/override/eval.h"

#include <algorithm>

#include <fmt/format.h>

#include "kernel/override/limits.h"
#include "kernel/override/quote.h"

namespace zelk::override {
namespace {

using K = overrideTokenKind;

// Carries the error of one Result type into a function that returns another. Call it only when r
// holds an error.
template <class T>
std::unexpected<Error> failWith(const Result<T>& r) {
  return std::unexpected<Error>(r.error());
}

// On failure out is left as it was, because the new values are gathered in s first and moved over
// at the end.
Result<void> append(overrideStream& out, const overrideValueExpr& e, const Value& input) {
  auto s = evalOverrideStream(e, input);
  if (!s) return failWith(s);
  out.insert(out.end(), std::make_move_iterator(s->begin()), std::make_move_iterator(s->end()));
  return {};
}

// Argument by argument, the concatenation of their streams.
Result<overrideStream> evalOverrideExpressionList(const std::vector<overrideValueExpr>& args, const Value& input) {
  overrideStream out;
  for (const auto& a : args) {
    if (auto ok = append(out, a, input); !ok) return failWith(ok);
  }
  return out;
}

Result<overrideStream> overrideCollectionValues(const Value& v) {
  if (const Map* m = overrideMapping(v)) {
    overrideStream out;
    // Mapping values come in the order of sortedOverrideEntries, so map over {b: 2, a: 1} sees 1
    // before 2.
    for (const Map::Entry* e : sortedOverrideEntries(*m)) out.push_back(e->second);
    return out;
  }
  if (v.IsList()) return v.AsList();
  return Failf("expected array or mapping, got {}", overrideType(v));
}

Value overrideEntry(Value key, Value value) {
  Map m;
  m.Set(Value("key"), std::move(key));
  m.Set(Value("value"), std::move(value));
  return Value(std::move(m));
}

// nullopt for null, which has no entries at all.
Result<std::optional<Value>> toOverrideEntries(const Value& v) {
  if (v.IsNull()) return std::optional<Value>();
  List out;
  if (const Map* m = overrideMapping(v)) {
    for (const Map::Entry* e : sortedOverrideEntries(*m)) out.push_back(overrideEntry(e->first, e->second));
  } else if (v.IsList()) {
    const List& l = v.AsList();
    for (std::size_t i = 0; i < l.size(); ++i) {
      // List entries get integer keys, so [x] becomes [{key: 0, value: x}]; fromOverrideEntries
      // takes only string keys and refuses such a list.
      out.push_back(overrideEntry(Value(static_cast<std::int64_t>(i)), l[i]));
    }
  } else {
    return Failf("{} has no keys", overrideType(v));
  }
  if (auto ok = chargeOverride(out.size()); !ok) return failWith(ok);
  return std::optional<Value>(Value(std::move(out)));
}

// Later entries overwrite earlier ones with the same key: a = 1 and then a = 2 leaves {a: 2}. A
// null value is kept, since Find returns a pointer to it; only an absent field gives nullptr.
Result<Value> fromOverrideEntries(const Value& v) {
  if (!v.IsList()) return Fail(Error("from_entries only supports arrays"));
  Map out;
  const List& l = v.AsList();
  for (std::size_t i = 0; i < l.size(); ++i) {
    const Map* e = overrideMapping(l[i]);
    if (e == nullptr) return Failf("entry {} must be a mapping", i);
    const Value* key = e->Find("key");
    if (key == nullptr) return Failf("entry {} has no key", i);
    const Value* value = e->Find("value");
    if (value == nullptr) return Failf("entry {} has no value", i);
    if (!key->IsString()) return Failf("entry {} key must be a string in override-expr", i);
    out.Set(*key, *value);
  }
  return Value(std::move(out));
}

Result<overrideStream> evalStreamFunction(const overrideStreamFunctionExpr& f, const Value& input) {
  const std::string& name = f.name;
  const auto& args = f.args;
  if (name == "map" || name == "filter") {
    if (args.empty()) return Failf("{} expects an expression", name);
    auto values = overrideCollectionValues(input);
    if (!values) return Failf("{}: {}", name, values.error());
    List out;
    if (name == "map") {
      // The outer loop runs over the arguments, so .a and .b as two arguments over [{a: 1, b: 2},
      // {a: 3, b: 4}] collect 1, 3, 2, 4.
      for (const auto& a : args) {
        auto s = evalOverrideStreamInputs(a, *values);
        if (!s) return failWith(s);
        out.insert(out.end(), s->begin(), s->end());
      }
    } else {
      for (const Value& v : *values) {
        auto s = evalOverrideExpressionList(args, v);
        if (!s) return failWith(s);
        // One truthy result from any argument keeps the element, and it is added once however many
        // are truthy. No results at all drops it.
        if (std::any_of(s->begin(), s->end(), overrideTruthy)) out.push_back(v);
      }
    }
    return overrideStream{Value(std::move(out))};
  }
  if (name == "map_values") {
    if (args.empty()) return Fail(Error("map_values expects an expression"));
    if (const Map* m = overrideMapping(input)) {
      Map out = *m;
      for (const auto& [k, v] : *m) {
        auto s = evalOverrideExpressionList(args, v);
        if (!s) return failWith(s);
        // Only the first result replaces a value, and no result leaves the old one in the copy:
        // .l[] turns {a: {l: [5, 6]}} into {a: 5}, while an empty l leaves a as it was.
        if (!s->empty()) out.Set(k, s->front());
      }
      return overrideStream{Value(std::move(out))};
    }
    if (input.IsList()) {
      List out = input.AsList();
      for (Value& v : out) {
        auto s = evalOverrideExpressionList(args, v);
        if (!s) return failWith(s);
        if (!s->empty()) v = s->front();
      }
      return overrideStream{Value(std::move(out))};
    }
    return Failf("map_values only supports arrays and mappings, got {}", overrideType(input));
  }
  if (name == "any_c" || name == "all_c") {
    if (args.empty()) return Failf("{} expects a condition", name);
    if (!input.IsList()) return Failf("{} only supports arrays, got {}", name, overrideType(input));
    const bool any = name == "any_c";
    for (const Value& e : input.AsList()) {
      auto s = evalOverrideExpressionList(args, e);
      if (!s) return failWith(s);
      // An element whose condition yields nothing has no say, and of several results only the
      // first counts. An empty list falls through to the end, giving false for any_c and true for
      // all_c.
      if (s->empty()) continue;
      bool truthy = overrideTruthy(s->front());
      if (any && truthy) return overrideStream{Value(true)};
      if (!any && !truthy) return overrideStream{Value(false)};
    }
    return overrideStream{Value(!any)};
  }
  if (name == "to_entries") {
    if (!args.empty()) return Fail(Error("to_entries expects no arguments"));
    auto entries = toOverrideEntries(input);
    if (!entries) return failWith(entries);
    // Null input has no entries, so the result is an empty stream, not an empty list.
    if (!*entries) return overrideStream{};
    return overrideStream{std::move(**entries)};
  }
  if (name == "from_entries") {
    if (!args.empty()) return Fail(Error("from_entries expects no arguments"));
    auto m = fromOverrideEntries(input);
    if (!m) return failWith(m);
    return overrideStream{std::move(*m)};
  }
  if (name == "with_entries") {
    if (args.empty()) return Fail(Error("with_entries expects an expression"));
    // This check also turns null away, so toOverrideEntries below cannot return nullopt and its
    // optional may be dereferenced.
    if (overrideMapping(input) == nullptr) {
      return Failf("with_entries only supports mappings, got {}", overrideType(input));
    }
    auto entries = toOverrideEntries(input);
    if (!entries) return failWith(entries);
    List collected;
    for (const Value& e : (*entries)->AsList()) {
      auto s = evalOverrideExpressionList(args, e);
      if (!s) return failWith(s);
      // All results for an entry are kept, so the expression can drop, rename or multiply entries
      // before the map is rebuilt. With select(.value > 1), {a: 1, b: 2} leaves {b: 2}.
      collected.insert(collected.end(), s->begin(), s->end());
    }
    auto m = fromOverrideEntries(Value(std::move(collected)));
    if (!m) return failWith(m);
    return overrideStream{std::move(*m)};
  }
  return Failf("unsupported function {}", quoteOverrideText(name));
}

Result<overrideStream> evalBinary(const overrideBinaryExpr& b, const Value& input) {
  auto left = evalOverrideStream(b.left, input);
  if (!left) return left;
  overrideStream out;
  if (b.op == "//") {
    // Each left value is judged alone: left [false, true] with right [7, 8] gives [7, 8, true].
    // The right side runs only when the left is empty or has a falsy value, and again for each
    // falsy one.
    if (left->empty()) return evalOverrideStream(b.right, input);
    for (const Value& l : *left) {
      if (overrideTruthy(l)) {
        out.push_back(l);
      } else if (auto ok = append(out, b.right, input); !ok) {
        return failWith(ok);
      }
    }
    return out;
  }
  if (b.op == "and" || b.op == "or") {
    const bool isAnd = b.op == "and";
    // True when the left values settle the result by themselves: all falsy for "and", all truthy
    // for "or". The right side is then not evaluated, so an error in it does not surface. An empty
    // left also counts as decided and gives an empty stream.
    bool decided = std::all_of(left->begin(), left->end(), [&](const Value& l) { return overrideTruthy(l) != isAnd; });
    if (decided) return overrideStream(left->size(), Value(!isAnd));
    auto right = evalOverrideStream(b.right, input);
    if (!right) return right;
    for (const Value& l : *left) {
      // A left value that settles the result gives one output, while the others pair with each
      // right value: [true, false] and [true, false] yields true, false, false.
      if (overrideTruthy(l) != isAnd) {
        out.emplace_back(!isAnd);
        continue;
      }
      for (const Value& r : *right) out.emplace_back(overrideTruthy(r));
    }
    return out;
  }
  // Both sides are evaluated even if the left is empty, so .l[] + (1 % 0) fails on an empty list.
  auto right = evalOverrideStream(b.right, input);
  if (!right) return right;
  // The number of pairs is charged before the loops do the work. Left values vary slowest: (1, 2)
  // + (10, 20) gives 11, 21, 12, 22.
  if (auto ok = chargeOverride(left->size() * right->size()); !ok) return failWith(ok);
  for (const Value& l : *left) {
    for (const Value& r : *right) {
      auto v = evaluateOverrideBinary(b.op, l, r);
      if (!v) return failWith(v);
      out.push_back(std::move(*v));
    }
  }
  return out;
}

Result<Value> evalString(const overrideStringExpr& s, const Value& input) {
  std::string out;
  for (const overrideStringPart& part : s.parts) {
    if (!part.expression) {
      out += part.literal;
      continue;
    }
    auto values = evalOverrideStream(part.expression, input);
    if (!values) return failWith(values);
    // An expression without results adds nothing, so "a\(.l[])b" over an empty l is ab. Of several
    // results only the first is used.
    if (values->empty()) continue;
    const Value& v = values->front();
    if (overrideIsScalar(v)) {
      out += overrideText(v);
    } else {
      auto yaml = overrideYamlText(v);
      if (!yaml) return failWith(yaml);
      // Drops the final newline of the YAML block, so that literal text after it continues on the
      // same line.
      if (!yaml->empty() && yaml->back() == '\n') yaml->pop_back();
      out += *yaml;
    }
    if (auto ok = chargeOverrideBytes(out.size()); !ok) return failWith(ok);
  }
  return Value(std::move(out));
}

Result<Value> evalValueUpdate(const overrideValueUpdateExpr& u, const Value& input) {
  auto updater = makeOverrideUpdater(u.op, u.value, input);
  if (!updater) return failWith(updater);
  // No updater means the right side gave no value; the input passes through and the path is not
  // walked.
  if (!*updater) return input;
  auto updated = updateOverridePath(input, u.path.segments, **updater);
  if (!updated) return Failf("update {}: {}", u.path.String(), updated.error());
  return updated;
}

// eval of the nodes without a stream form.
struct SingleNodeVisitor {
  const Value& input;
  Result<overrideSingle> operator()(const overrideLiteralExpr& l) const { return l.value; }
  Result<overrideSingle> operator()(const overrideStringExpr& s) const {
    auto v = evalString(s, input);
    if (!v) return failWith(v);
    return std::move(*v);
  }
  Result<overrideSingle> operator()(const overrideArrayExpr& a) const {
    List out;
    for (const auto& e : a.values) {
      auto s = evalOverrideStream(e, input);
      if (!s) return failWith(s);
      out.insert(out.end(), s->begin(), s->end());
    }
    return Value(std::move(out));
  }
  Result<overrideSingle> operator()(const overrideMapExpr& m) const {
    Map out;
    for (const overrideMapEntry& e : m.entries) {
      auto s = evalOverrideStream(e.value, input);
      if (!s) return failWith(s);
      // The last result becomes the value, and no result leaves the key out: {"a": .l[]} gives {a:
      // 2} over [1, 2] and {} over [].
      if (!s->empty()) out.Set(Value(e.key), s->back());
    }
    return Value(std::move(out));
  }
  Result<overrideSingle> operator()(const overrideValueUpdateExpr& u) const {
    auto v = evalValueUpdate(u, input);
    if (!v) return failWith(v);
    return std::move(*v);
  }
  Result<overrideSingle> operator()(const overrideFunctionExpr& f) const { return evalOverrideFunction(f, input); }
  // Chosen for node types with no overload above. evalNode takes those with a stream form before
  // it visits, so a new node type ends in this error until one of the two places handles it.
  template <class T>
  Result<overrideSingle> operator()(const T&) const {
    return Fail(Error("override expression has no single form"));
  }
};

Result<overrideSingle> evalSingleNode(const overrideValueExprNode& node, const Value& input) {
  return std::visit(SingleNodeVisitor{input}, node.node);
}

// Each member sees the whole input stream before the next member starts, so (1, 2) | (., . * 10)
// gives 1, 2, 10, 20.
Result<overrideStream> evalAllInputsOfUnion(const overrideUnionExpr& u, const overrideStream& inputs) {
  overrideStream out;
  for (const auto& member : u.values) {
    auto s = evalOverrideStreamInputs(member, inputs);
    if (!s) return s;
    out.insert(out.end(), std::make_move_iterator(s->begin()), std::make_move_iterator(s->end()));
  }
  return out;
}

Result<overrideStream> evalNode(const overrideValueExprNode& node, const Value& input) {
  if (auto ok = chargeOverride(1); !ok) return failWith(ok);
  if (const auto* p = std::get_if<overridePipelineExpr>(&node.node)) {
    // Each stage reads the whole stream left by the one before. Once the stream is empty, later
    // stages have no input and yield nothing.
    overrideStream stream{input};
    for (const auto& stage : p->stages) {
      auto next = evalOverrideStreamInputs(stage, stream);
      if (!next) return next;
      stream = std::move(*next);
    }
    return stream;
  }
  if (const auto* u = std::get_if<overrideUnionExpr>(&node.node)) {
    return evalAllInputsOfUnion(*u, overrideStream{input});
  }
  if (const auto* path = std::get_if<overridePathExpr>(&node.node)) {
    return lookupOverridePathStream(input, path->path.segments);
  }
  if (const auto* b = std::get_if<overrideBinaryExpr>(&node.node)) return evalBinary(*b, input);
  if (const auto* f = std::get_if<overrideStreamFunctionExpr>(&node.node)) {
    return evalStreamFunction(*f, input);
  }
  auto single = evalSingleNode(node, input);
  if (!single) return failWith(single);
  // nullopt becomes an empty stream, whereas a null value becomes a stream of one null.
  if (!*single) return overrideStream{};
  return overrideStream{std::move(**single)};
}

// Rebuilds the value from the leaf up: each level copies its container, replaces the updated
// children and returns the copy, so a failure midway leaves the original whole. Where a segment
// does not fit the value's type, the value comes back as it is.
Result<Value> updateAt(const Value& value, overrideSegments segments, const overrideUpdater& updater) {
  if (segments.empty()) return updater(value);
  if (auto ok = chargeOverride(1); !ok) return failWith(ok);
  const overridePathSegment& seg = segments.front();
  overrideSegments rest = segments.subspan(1);
  switch (seg.kind) {
    case overridePathField: {
      // Null turns into an empty map, which is how missing parents get created. base must stay a
      // named local, because m points into it.
      Value base = value.IsNull() ? Value(Map()) : value;
      const Map* m = overrideMapping(base);
      if (m == nullptr) return value;
      const Value* child = m->Find(seg.key);
      // A missing key hands null to the rest of the path, so setting .a.b to x on {} gives {a: {b:
      // x}}.
      auto updated = updateAt(child != nullptr ? *child : Value(), rest, updater);
      if (!updated) return updated;
      Map out = *m;
      out.Set(Value(seg.key), std::move(*updated));
      return Value(std::move(out));
    }
    case overridePathIndex: {
      Value base = value.IsNull() ? Value(List()) : value;
      if (!base.IsList()) return value;
      List out = base.AsList();
      const auto n = static_cast<std::int64_t>(out.size());
      // Negative indexes count from the end: with n = 2, -1 becomes 1, while -9 becomes -7 and
      // fails, as a list grows only at its end.
      std::int64_t j = seg.index < 0 ? seg.index + n : seg.index;
      if (j < 0) return Failf("array index {} is out of range", seg.index);
      if (j >= n) {
        // Writing past the end pads with null. For [1] and index 3, n = 1 and j = 3, so 3 new
        // slots are charged before the resize to 4 allocates them.
        if (auto ok = chargeOverride(static_cast<std::uint64_t>(j - n + 1)); !ok) return failWith(ok);
        out.resize(static_cast<std::size_t>(j) + 1);
      }
      auto updated = updateAt(out[j], rest, updater);
      if (!updated) return updated;
      out[j] = std::move(*updated);
      return Value(std::move(out));
    }
    case overridePathIterate: {
      if (const Map* m = overrideMapping(value)) {
        Map out = *m;
        for (const auto& [k, v] : *m) {
          auto updated = updateAt(v, rest, updater);
          if (!updated) return updated;
          out.Set(k, std::move(*updated));
        }
        return Value(std::move(out));
      }
      if (value.IsList()) {
        List out = value.AsList();
        for (Value& v : out) {
          auto updated = updateAt(v, rest, updater);
          if (!updated) return updated;
          v = std::move(*updated);
        }
        return Value(std::move(out));
      }
      // Unlike the field and index steps, iteration creates nothing: null stays null.
      return value;
    }
  }
  return value;
}

// Appends what the path finds to out. A field or index step that meets the wrong type, or an index
// out of range, adds one null and ends the walk there, skipping the remaining segments. Iterating
// over anything but a mapping or list adds nothing.
Result<void> lookupInto(const Value& value, overrideSegments segments, overrideStream& out) {
  if (segments.empty()) {
    out.push_back(value);
    return chargeOverride(1);
  }
  const overridePathSegment& seg = segments.front();
  overrideSegments rest = segments.subspan(1);
  switch (seg.kind) {
    case overridePathField: {
      const Map* m = overrideMapping(value);
      if (m == nullptr) {
        out.emplace_back();
        return {};
      }
      const Value* child = m->Find(seg.key);
      // A missing key goes on as null, so on {} the path .a.b ends in one null while .a[] gives no
      // values.
      return lookupInto(child != nullptr ? *child : Value(), rest, out);
    }
    case overridePathIndex: {
      if (!value.IsList()) {
        out.emplace_back();
        return {};
      }
      const List& l = value.AsList();
      const auto n = static_cast<std::int64_t>(l.size());
      std::int64_t j = seg.index < 0 ? seg.index + n : seg.index;
      if (j < 0 || j >= n) {
        out.emplace_back();
        return {};
      }
      return lookupInto(l[j], rest, out);
    }
    case overridePathIterate: {
      if (const Map* m = overrideMapping(value)) {
        for (const Map::Entry* e : sortedOverrideEntries(*m)) {
          if (auto ok = lookupInto(e->second, rest, out); !ok) return ok;
        }
      } else if (value.IsList()) {
        for (const Value& v : value.AsList()) {
          if (auto ok = lookupInto(v, rest, out); !ok) return ok;
        }
      }
      return {};
    }
  }
  return {};
}

}  // namespace

Result<overrideStream> evalOverrideStream(const overrideValueExpr& e, const Value& input) {
  overrideEvalScope scope;
  auto s = evalNode(*e, input);
  if (s) {
    // The results are charged on top of the one unit evalNode takes for the node itself.
    if (auto ok = chargeOverride(s->size()); !ok) return failWith(ok);
  }
  return s;
}

Result<overrideSingle> evalOverrideSingle(const overrideValueExpr& e, const Value& input) {
  auto s = evalOverrideStream(e, input);
  if (!s) return failWith(s);
  if (s->empty()) return overrideSingle();
  if (s->size() > 1) {
    return Failf("expression produced {} results; collect them with [...]", s->size());
  }
  return std::move(s->front());
}

Result<overrideStream> evalOverrideStreamInputs(const overrideValueExpr& e, const overrideStream& inputs) {
  overrideEvalScope scope;
  // A union needs all inputs at once for its member-first order. Going input by input, as below,
  // would turn 1, 3, 2, 4 into 1, 2, 3, 4 for .a, .b over {a: 1, b: 2} and {a: 3, b: 4}.
  if (const auto* u = std::get_if<overrideUnionExpr>(&e->node)) {
    return evalAllInputsOfUnion(*u, inputs);
  }
  overrideStream out;
  for (const Value& input : inputs) {
    if (auto ok = append(out, e, input); !ok) return failWith(ok);
  }
  return out;
}

Result<Value> updateOverridePath(const Value& value, overrideSegments segments, const overrideUpdater& updater) {
  overrideEvalScope scope;
  return updateAt(value, segments, updater);
}

Result<overrideStream> lookupOverridePathStream(const Value& value, overrideSegments segments) {
  overrideEvalScope scope;
  overrideStream out;
  if (auto ok = lookupInto(value, segments, out); !ok) return failWith(ok);
  return out;
}

Result<std::optional<overrideUpdater>> makeOverrideUpdater(overrideTokenKind op, const overrideValueExpr& value,
                                                           const Value& subject) {
  using Updater = std::optional<overrideUpdater>;
  if (op == K::kUpdateAssign) {
    // The expression is captured by value, as the updater can outlive the reference, and it runs
    // again at each place. No result keeps the current value; more than one is an error from
    // evalOverrideSingle.
    return Updater([value](const Value& current) -> Result<Value> {
      auto v = evalOverrideSingle(value, current);
      if (!v) return failWith(v);
      if (!*v) return current;
      return std::move(**v);
    });
  }
  // Evaluated once against subject, so every place the path reaches gets the same right side.
  auto computed = evalOverrideSingle(value, subject);
  if (!computed) return failWith(computed);
  if (!*computed) return Updater();
  Value rhs = std::move(**computed);
  if (op == K::kAssign) {
    return Updater([rhs](const Value&) -> Result<Value> { return rhs; });
  }
  // The current value is the left operand: .a -= 2 on 3 computes 3 - 2. An operator not matched
  // earlier ends up as '*', so a new one needs its own case.
  std::string binary(1, op == K::kAddAssign ? '+' : (op == K::kSubtractAssign ? '-' : '*'));
  return Updater(
      [rhs, binary](const Value& current) -> Result<Value> { return evaluateOverrideBinary(binary, current, rhs); });
}

}  // namespace zelk::override
