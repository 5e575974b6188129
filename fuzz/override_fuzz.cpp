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

#include "fuzz/check.h"
#include "kernel/adapter/provider/override/eval.h"
#include "kernel/adapter/provider/override/limits.h"
#include "kernel/adapter/provider/override/override_expr.h"
#include "kernel/adapter/provider/override/parser.h"

namespace zelk::adapter::provider {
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

// Equal values (NaN included, which equals nothing) have equal YAML texts and type names.
// Values too large to write within one budget (results may share parts exponentially) are
// not compared.
bool Same(const structure::Value& a, const structure::Value& b) {
  if (overrideType(a) != overrideType(b)) return false;
  overrideEvalScope scope;
  auto x = overrideYamlText(a);
  auto y = overrideYamlText(b);
  return !x.has_value() || !y.has_value() || *x == *y;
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
}  // namespace zelk::adapter::provider

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zelk::adapter::provider::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
