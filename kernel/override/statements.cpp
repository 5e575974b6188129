/*
 * Applies one compiled statement to a proxy entry. Control enters at applyOverrideStatement, which
 * opens an evaluation scope and hands over by statement kind. An assignment builds one updater
 * from the entry, then writes either its plain path or the concrete paths that
 * resolveOverrideTarget found. A deletion rebuilds the containers it passes through instead of
 * erasing in place, and a filter swaps the whole entry for the expression's result. The two
 * recursive walks charge one unit per visited node through chargeOverride, so a failure can come
 * from the middle of a walk.
 */
#include "kernel/override/statements.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "kernel/override/eval.h"
#include "kernel/override/limits.h"

namespace zelk::override {
namespace {

using Segments = std::span<const overridePathSegment>;
using Selections = std::vector<overrideTargetSelection>;

// Walks the remaining segments down from value and appends a selection wherever they run out. base
// is one shared stack: descend pushes a step before recursing and pops it afterwards, on failure
// too, so the caller gets its path back unchanged. A selection therefore takes its own copy of
// base.
Result<void> expandOverrideTargetPath(const Value& value, std::vector<overridePathSegment>& base, Segments segments,
                                      Selections& out) {
  if (auto ok = chargeOverride(1); !ok) return ok;
  if (segments.empty()) {
    out.push_back({value, base});
    return {};
  }
  const overridePathSegment& seg = segments.front();
  Segments rest = segments.subspan(1);
  auto descend = [&](const Value& child, overridePathSegment step) {
    base.push_back(std::move(step));
    auto ok = expandOverrideTargetPath(child, base, rest, out);
    base.pop_back();
    return ok;
  };
  switch (seg.kind) {
    case overridePathField: {
      // Null stands for a container not yet created, so the walk goes on and the later write can
      // build it: (.a.b) = 1 on {a: null} gives {a: {b: 1}}. A text or number in the same place
      // selects nothing and stays as it is.
      if (value.IsNull()) return descend(Value(), seg);
      const Map* m = overrideMapping(value);
      if (m == nullptr) return {};
      const Value* child = m->Find(seg.key);
      return descend(child != nullptr ? *child : Value(), seg);
    }
    case overridePathIndex: {
      // With no list there is no length to resolve a negative index against, so the segment is
      // kept as written. (.x[-1]) = 9 on {} thus yields a selection, and the write then reports
      // the index as out of range.
      if (value.IsNull()) return descend(Value(), seg);
      if (!value.IsList()) return {};
      const List& l = value.AsList();
      const auto n = static_cast<std::int64_t>(l.size());
      // Negative indexes count from the end: -1 in a list of 2 becomes 1, while -9 in a list of 1
      // becomes -8 and selects nothing. An index past the end is still selected, with a null
      // value, so that the write can extend the list.
      std::int64_t j = seg.index < 0 ? seg.index + n : seg.index;
      if (j < 0) return {};
      return descend(j < n ? l[j] : Value(), {overridePathIndex, "", j});
    }
    case overridePathIterate: {
      if (const Map* m = overrideMapping(value)) {
        // Sorted keys make the order of selections, and so of the writes, independent of the order
        // inside the map. The iteration step is recorded as the concrete key or position.
        for (const Map::Entry* e : sortedOverrideEntries(*m)) {
          if (auto ok = descend(e->second, {overridePathField, e->first.AsString(), 0}); !ok) {
            return ok;
          }
        }
      } else if (value.IsList()) {
        const List& l = value.AsList();
        for (std::size_t i = 0; i < l.size(); ++i) {
          auto ok = descend(l[i], {overridePathIndex, "", static_cast<std::int64_t>(i)});
          if (!ok) return ok;
        }
      }
      return {};
    }
  }
  return {};
}

// Paths that continue below one key or element, without their first segment.
using Collected = std::vector<overridePath>;

// Each path needs at least one segment, because front() is taken unchecked; the recursion keeps
// this by passing on only paths with two or more. All paths are matched against the original
// container, so one deletion does not shift the index meant by another.
Result<Value> deletePaths(const Value& value, const std::vector<overridePath>& paths) {
  if (auto ok = chargeOverride(1); !ok) return std::unexpected<Error>(ok.error());
  auto tail = [](const overridePath& p) {
    return overridePath{std::vector<overridePathSegment>(p.segments.begin() + 1, p.segments.end())};
  };
  if (const Map* m = overrideMapping(value)) {
    Map out;
    for (const auto& [k, v] : *m) {
      bool deleted = false;
      Collected collected;
      for (const overridePath& p : paths) {
        const overridePathSegment& first = p.segments.front();
        bool matches =
            first.kind == overridePathIterate || (first.kind == overridePathField && first.key == k.AsString());
        if (!matches) continue;
        // A path that ends at this key removes it whatever longer paths want below it, so those
        // collected so far are dropped: del(.a, .a.b) removes a.
        if (p.segments.size() == 1) {
          deleted = true;
          break;
        }
        collected.push_back(tail(p));
      }
      if (deleted) continue;
      // A key that no path touches is copied over without walking into it, and so costs no further
      // charge.
      if (collected.empty()) {
        out.Set(k, v);
        continue;
      }
      auto nested = deletePaths(v, collected);
      if (!nested) return nested;
      out.Set(k, std::move(*nested));
    }
    return Value(std::move(out));
  }
  if (value.IsList()) {
    const List& l = value.AsList();
    const auto n = static_cast<std::int64_t>(l.size());
    // Marks and deeper paths are kept by original position and acted on after all paths are read.
    // del(.l[0], .l[1]) on [1, 2, 3] marks positions 0 and 1 and leaves [3]; naming one index
    // twice marks it once.
    std::vector<bool> marked(l.size(), false);
    std::vector<Collected> collected(l.size());
    for (const overridePath& p : paths) {
      const overridePathSegment& first = p.segments.front();
      auto visit = [&](std::size_t pos) {
        if (p.segments.size() == 1) {
          marked[pos] = true;
        } else {
          collected[pos].push_back(tail(p));
        }
      };
      if (first.kind == overridePathIterate) {
        for (std::size_t i = 0; i < l.size(); ++i) visit(i);
      } else if (first.kind == overridePathIndex) {
        // An index outside the list is ignored: with n = 1, both 5 and -5 (which becomes -4) match
        // nothing.
        std::int64_t j = first.index < 0 ? first.index + n : first.index;
        if (j >= 0 && j < n) visit(static_cast<std::size_t>(j));
      }
    }
    List out;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (marked[i]) continue;
      if (collected[i].empty()) {
        out.push_back(l[i]);
        continue;
      }
      auto nested = deletePaths(l[i], collected[i]);
      if (!nested) return nested;
      out.push_back(std::move(*nested));
    }
    return Value(std::move(out));
  }
  // Scalars, null and maps with a key that is not a text have nothing a path could match, so they
  // come back unchanged.
  return value;
}

// The entry must stay a mapping: the result replaces its content.
Result<void> replaceWith(Value& entry, Value result) {
  if (overrideMapping(result) == nullptr) {
    return Failf("root expression must produce a mapping, got {}", overrideType(result));
  }
  entry = std::move(result);
  return {};
}

// The updater is made once, before the first write, and serves all selections. An empty one ends
// the statement with the entry untouched and without an error.
Result<void> applyAssign(const overrideAssignStatement& st, Value& entry) {
  auto updater = makeOverrideUpdater(st.op, st.value, entry);
  if (!updater) return std::unexpected<Error>(updater.error());
  if (!*updater) return {};
  if (!st.target) {
    auto result = updateOverridePath(entry, st.path.segments, **updater);
    if (!result) return Failf("update {}: {}", st.path.String(), result.error());
    return replaceWith(entry, std::move(*result));
  }
  // Selections are complete before the first write, so writes cannot change which places are
  // chosen. Each write goes through the current entry by path, not through the recorded value, and
  // so builds on the writes before it.
  auto selections = resolveOverrideTarget(*st.target, entry);
  if (!selections) return std::unexpected<Error>(selections.error());
  for (const overrideTargetSelection& sel : *selections) {
    auto result = updateOverridePath(entry, sel.path, **updater);
    if (!result) return Failf("update selected path: {}", result.error());
    if (auto ok = replaceWith(entry, std::move(*result)); !ok) return ok;
  }
  return {};
}

Result<void> applyFilter(const overrideFilterStatement& st, Value& entry) {
  auto result = evalOverrideSingle(st.expression, entry);
  if (!result) return std::unexpected<Error>(result.error());
  // Two layers are checked: the outer one holds a failure of the evaluation, the inner one is
  // empty when the expression yielded nothing.
  if (!*result) return Fail(Error("filter expression produced no result; a mapping is required"));
  if (overrideMapping(**result) == nullptr) {
    return Failf("filter expression must produce a mapping, got {}", overrideType(**result));
  }
  entry = std::move(**result);
  return {};
}

}  // namespace

Result<std::vector<overrideTargetSelection>> resolveOverrideTarget(const overrideAssignmentTarget& target,
                                                                   const Value& root) {
  overrideEvalScope scope;
  // The start is the root with an empty path; each stage then turns the current selections into
  // the next set, and an empty set simply stays empty.
  Selections selections{{root, {}}};
  for (const overrideTargetStage& stage : target.stages) {
    Selections next;
    for (overrideTargetSelection& sel : selections) {
      if (stage.path) {
        // The selection's own path serves as the base stack, so paths found by a later stage
        // extend those of the stages before.
        auto ok = expandOverrideTargetPath(sel.value, sel.path, stage.path->segments, next);
        if (!ok) return std::unexpected<Error>(ok.error());
        continue;
      }
      auto values = evalOverrideStream(stage.condition, sel.value);
      if (!values) return std::unexpected<Error>(values.error());
      // One truthy result is enough to keep the selection; a condition without results drops it.
      if (std::any_of(values->begin(), values->end(), overrideTruthy)) next.push_back(std::move(sel));
    }
    selections = std::move(next);
  }
  return selections;
}

Result<Value> deleteOverridePaths(const Value& value, const std::vector<overridePath>& paths) {
  overrideEvalScope scope;
  return deletePaths(value, paths);
}

Result<void> applyOverrideStatement(const overrideStatement& statement, Value& entry) {
  overrideEvalScope scope;
  if (const auto* a = std::get_if<overrideAssignStatement>(&statement)) return applyAssign(*a, entry);
  if (const auto* f = std::get_if<overrideFilterStatement>(&statement)) return applyFilter(*f, entry);
  const auto& d = std::get<overrideDeleteStatement>(statement);
  auto result = deleteOverridePaths(entry, d.paths);
  if (!result) return std::unexpected<Error>(result.error());
  entry = std::move(*result);
  return {};
}

}  // namespace zelk::override
