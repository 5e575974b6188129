// The override language: the input is an expression text, compiled and applied to a small
// fixed proxy entry. Checked beyond "no crash" (and no hang: evaluation has a step budget):
//  - a compiled expression keeps its text;
//  - a successful application leaves a mapping, and applying again to the same entry gives
//    the same result or the same error;
//  - read as one value expression, its stream and its single value agree;
//  - every error has a message.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kernel/override/eval.h"
#include "kernel/override/override_expr.h"
#include "kernel/override/parser.h"

namespace zelk::override {
namespace {

const structure::Value& Entry() {
  static const structure::Value entry = [] {
    auto v = structure::ParseYaml(
        "name: HK 01\ntype: ss\nserver: 1.2.3.4\nport: 8388\nudp: true\nratio: 1.5\n"
        "tags: [a, b, 3]\nopts: {mode: websocket, headers: {Host: x}, n: null}\n"
        "u: 18446744073709551615\n");
    return v ? *v : structure::Value();
  }();
  return entry;
}

// Whether the value, written out, has at most `limit` nodes (results may share parts and be
// exponentially large when written out).
bool Small(const structure::Value& v, std::size_t limit = 4096) {
  std::vector<const structure::Value*> todo{&v};
  std::size_t seen = 0;
  while (!todo.empty()) {
    const structure::Value* node = todo.back();
    todo.pop_back();
    if (++seen > limit) return false;
    if (node->IsList()) {
      for (const auto& e : node->AsList()) todo.push_back(&e);
    } else if (node->IsMap()) {
      for (const auto& e : node->AsMap()) todo.push_back(&e.second);
    }
  }
  return true;
}

// Equal values (NaN included, which equals nothing) have equal YAML texts and type names;
// large ones are compared by type only, to keep the target fast.
bool Same(const structure::Value& a, const structure::Value& b) {
  if (overrideType(a) != overrideType(b)) return false;
  if (!Small(a) || !Small(b)) return true;
  auto x = overrideYamlText(a);
  auto y = overrideYamlText(b);
  return x.has_value() && y.has_value() && *x == *y;
}

void Check(std::string_view text) {
  auto expr = NewOverrideExpr(text);
  if (!expr) {
    ZELK_FUZZ_CHECK(!expr.error().Message().empty(), "a syntax error has a message");
  } else {
    ZELK_FUZZ_CHECK(expr->String() == text, "the source is kept");
    structure::Value first = Entry();
    structure::Value second = Entry();
    auto a = expr->Apply(first);
    auto b = expr->Apply(second);
    ZELK_FUZZ_CHECK(a.has_value() == b.has_value(), "application is deterministic");
    if (a) {
      ZELK_FUZZ_CHECK(overrideMapping(first) != nullptr, "the entry stays a mapping");
      ZELK_FUZZ_CHECK(Same(first, second), "application is deterministic");
    } else {
      ZELK_FUZZ_CHECK(a.error().Message() == b.error().Message(), "the same error twice");
      ZELK_FUZZ_CHECK(!a.error().Message().empty(), "an error has a message");
    }
  }
  auto value = parseOverrideValueExpr(text);
  if (!value) return;
  auto stream = evalOverrideStream(*value, Entry());
  auto single = evalOverrideSingle(*value, Entry());
  if (!stream) {
    ZELK_FUZZ_CHECK(!single.has_value(), "stream and single fail together");
    return;
  }
  if (stream->size() > 1) {
    ZELK_FUZZ_CHECK(!single.has_value(), "several values are no single value");
  } else if (single) {
    ZELK_FUZZ_CHECK(single->has_value() == (stream->size() == 1), "one value or none");
    if (single->has_value()) ZELK_FUZZ_CHECK(Same(**single, stream->front()), "the same value");
  }
}

}  // namespace
}  // namespace zelk::override

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelk::override::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
