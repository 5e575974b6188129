// The option decoder over configuration documents. The input is a YAML or a JSON document
// (both readers get every input); checked beyond "no crash":
//  - a tree that JSON can carry, written as JSON, reads back equal (through both readers);
//  - a record decoded from a tree, written back as a tree, decodes to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::structure {
namespace {

struct Inner {
  std::string mode;
  std::vector<int> ports;
  static constexpr auto kFields = Fields(Field("mode", &Inner::mode), Field("ports", &Inner::ports, kOmitEmpty));
};

// A representative option record: every member kind the field tables offer.
struct Sample {
  bool b = false;
  std::int8_t i8 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  std::string s;
  std::vector<std::uint8_t> bytes;
  std::vector<std::optional<Inner>> inners;
  std::map<std::string, Value> opts;
  std::map<int, std::string> by_number;
  std::unique_ptr<Inner> inner;
  Value any;
  std::map<std::string, Value> rest;
  static constexpr auto kFields =
      Fields(Field("b", &Sample::b), Field("i8", &Sample::i8, kOmitEmpty), Field("u64", &Sample::u64, kOmitEmpty),
             Field("f32", &Sample::f32, kOmitEmpty), Field("s", &Sample::s, kOmitEmpty),
             Field("bytes", &Sample::bytes, kOmitEmpty), Field("inners", &Sample::inners, kOmitEmpty),
             Field("opts", &Sample::opts, kOmitEmpty), Field("by-number", &Sample::by_number, kOmitEmpty),
             Field("inner", &Sample::inner, kOmitEmpty), Field("any", &Sample::any, kOmitEmpty),
             Field("", &Sample::rest, kRemain));
};

// The JSON form of a tree; nullopt when JSON cannot carry it (keys that are no texts,
// infinities and NaN).
std::optional<nlohmann::ordered_json> ToJson(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      return nullptr;
    case ValueKind::kBool:
      return v.AsBool();
    case ValueKind::kInt:
      return v.AsInt();
    case ValueKind::kUint:
      return v.AsUint();
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      if (!std::isfinite(v.AsFloat())) return std::nullopt;
      return v.AsFloat();
    case ValueKind::kString:
      return v.AsString();
    case ValueKind::kList: {
      auto out = nlohmann::ordered_json::array();
      for (const Value& e : v.AsList()) {
        auto j = ToJson(e);
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case ValueKind::kMap: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [k, e] : v.AsMap()) {
        auto j = ToJson(e);
        if (!k.IsString() || !j) return std::nullopt;
        out[k.AsString()] = std::move(*j);
      }
      return out;
    }
  }
  return std::nullopt;
}

// JSON text of a tree; nullopt when JSON cannot carry it (also texts that are not UTF-8).
std::optional<std::string> JsonText(const Value& v) {
  auto j = ToJson(v);
  if (!j) return std::nullopt;
  try {
    return j->dump();
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

void CheckJsonForm(const Value& v) {
  auto text = JsonText(v);
  if (!text) return;
  auto from_json = ParseJson(*text);
  ZELK_FUZZ_CHECK(from_json && *from_json == v, "tree -> JSON -> JSON reader");
  // Not all JSON is YAML (flow keys end at 1024 characters), but what YAML reads is the same.
  auto from_yaml = ParseYaml(*text);
  ZELK_FUZZ_CHECK(!from_yaml || *from_yaml == v, "tree -> JSON -> YAML reader");
}

// Equality that also holds for NaN, so a record can be compared with its copy.
bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool Same(const Value& a, const Value& b) {
  if (a.Kind() != b.Kind()) return false;
  switch (a.Kind()) {
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return Same(a.AsFloat(), b.AsFloat());
    case ValueKind::kList:
      return std::ranges::equal(a.AsList(), b.AsList(), [](const Value& x, const Value& y) { return Same(x, y); });
    case ValueKind::kMap:
      return std::ranges::equal(a.AsMap(), b.AsMap(), [](const Map::Entry& x, const Map::Entry& y) {
        return Same(x.first, y.first) && Same(x.second, y.second);
      });
    default:
      return a == b;
  }
}

bool Same(const std::map<std::string, Value>& a, const std::map<std::string, Value>& b) {
  return std::ranges::equal(
      a, b, [](const auto& x, const auto& y) { return x.first == y.first && Same(x.second, y.second); });
}

bool Same(const Inner& a, const Inner& b) { return a.mode == b.mode && a.ports == b.ports; }

bool Same(const Sample& a, const Sample& b) {
  auto same_inner = [](const std::optional<Inner>& x, const std::optional<Inner>& y) {
    return x.has_value() == y.has_value() && (!x || Same(*x, *y));
  };
  return a.b == b.b && a.i8 == b.i8 && a.u64 == b.u64 && Same(a.f32, b.f32) && a.s == b.s && a.bytes == b.bytes &&
         std::ranges::equal(a.inners, b.inners, same_inner) && Same(a.opts, b.opts) && a.by_number == b.by_number &&
         (a.inner != nullptr) == (b.inner != nullptr) && (!a.inner || Same(*a.inner, *b.inner)) && Same(a.any, b.any) &&
         Same(a.rest, b.rest);
}

Value Encode(const Inner& in) {
  List ports(in.ports.begin(), in.ports.end());
  return Map{{"mode", in.mode}, {"ports", std::move(ports)}};
}

// The tree a record decodes from, in the record's own member kinds.
Value Encode(const Sample& s) {
  Map m;
  m.Set("b", s.b);
  m.Set("i8", s.i8);
  m.Set("u64", s.u64);
  m.Set("f32", s.f32);
  m.Set("s", s.s);
  m.Set("bytes", List(s.bytes.begin(), s.bytes.end()));
  List inners;
  for (const auto& in : s.inners) inners.push_back(in ? Encode(*in) : Value());
  m.Set("inners", std::move(inners));
  Map opts;
  for (const auto& [k, v] : s.opts) opts.Set(k, v);
  m.Set("opts", std::move(opts));
  Map by_number;
  for (const auto& [k, v] : s.by_number) by_number.Set(k, v);
  m.Set("by-number", std::move(by_number));
  if (s.inner) m.Set("inner", Encode(*s.inner));
  if (!s.any.IsNull()) m.Set("any", s.any);
  for (const auto& [k, v] : s.rest) m.Set(k, v);
  return m;
}

void DecodeAll(const Value& v) {
  for (const Decoder& d : {ProxyDecoder(), Decoder({false, nullptr})}) {
    Sample s;
    if (!d.Decode(v, &s)) continue;
    Sample again;
    auto r = d.Decode(Encode(s), &again);
    ZELK_FUZZ_CHECK(r, "a decoded record, encoded, decodes");
    ZELK_FUZZ_CHECK(Same(s, again), "a decoded record, encoded, decodes to itself");
  }
}

}  // namespace
}  // namespace zelk::structure

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zelk::structure;
  for (auto v : {ParseYaml(text), ParseJson(text)}) {
    if (!v) continue;
    CheckJsonForm(*v);
    DecodeAll(*v);
  }
  return 0;
}
