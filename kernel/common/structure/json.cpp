// JSON documents to value trees.
#include <limits>

#include <nlohmann/json.hpp>

#include "kernel/common/structure/value.h"

namespace zelk::structure {

namespace {

template <class Json>
Result<Value> JsonToValue(const Json& j, int depth) {
  if (depth > kMaxDepth) return Failf("json: nesting deeper than {} levels", kMaxDepth);
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case nlohmann::json::value_t::number_float: return Value(j.template get<double>());
    case nlohmann::json::value_t::string: return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      const auto& bin = j.get_binary();
      return Value(std::string(bin.begin(), bin.end()));
    }
    case nlohmann::json::value_t::array: {
      List list;
      list.reserve(j.size());
      for (const auto& e : j) {
        auto v = JsonToValue(e, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Map map;
      for (const auto& [k, e] : j.items()) {
        auto v = JsonToValue(e, depth + 1);
        if (!v) return v;
        map.Set(Value(k), std::move(*v));
      }
      return Value(std::move(map));
    }
    case nlohmann::json::value_t::discarded: break;
  }
  return Failf("json: value of type {} cannot be read", j.type_name());
}

}  // namespace

Result<Value> FromJson(const nlohmann::json& json) { return JsonToValue(json, 0); }
Result<Value> FromJson(const nlohmann::ordered_json& json) { return JsonToValue(json, 0); }

Result<Value> ParseJson(std::string_view text) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return Failf("json: invalid document");
  return FromJson(j);
}


}  // namespace zelk::structure
