/*
 * Fills typed method arguments from parsed JSON and reports the first mismatch as an error naming
 * the JSON kind, the field and the wanted type. Each DecodeInto overload goes through a scalar
 * helper, the Object walker or its own type check. Null succeeds and leaves the target as it was,
 * so values set before decoding act as defaults. A failed decode does not roll back: fields
 * written before the error stay written.
 */
#include "core/method/arguments.h"

#include <limits>

namespace zelk::core {
namespace {

std::string JsonKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

std::string NumberText(const Json& j) { return j.dump(); }

Error TypeError(const Json& j, std::string_view field, std::string_view type) {
  std::string what = JsonKind(j);
  if (j.is_number()) what += " " + NumberText(j);
  if (field.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", what, type);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", what, field, type);
}

Result<void> Text(const Json& j, std::string& out, std::string_view field) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Fail(TypeError(j, field, "string"));
  out = j.get<std::string>();
  return {};
}

// As standard JSON decoding fills an integer: only a number written as an integer literal
// that fits; a fraction or an exponent (even 1.0 or 2e0) is not one.
Result<void> Integer(const Json& j, int64_t& out, std::string_view field) {
  if (j.is_null()) return {};
  if (j.is_number_integer()) {
    // The library keeps non-negative literals as unsigned, so 9223372036854775808 still counts as
    // an integer here; without this check the conversion below would turn it negative.
    if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return Fail(TypeError(j, field, "int"));
    out = j.get<int64_t>();
    return {};
  }
  return Fail(TypeError(j, field, "int"));
}

// Calls each_field for every key and stops at the first failure. The callbacks return success for
// keys they don't know, so extra keys are ignored.
template <class F>
Result<void> Object(const Json& j, std::string_view type, F&& each_field) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(TypeError(j, "", type));
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (auto r = each_field(it.key(), it.value()); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> DecodeInto(const Json& j, std::string& out) { return Text(j, out, ""); }
Result<void> DecodeInto(const Json& j, int64_t& out) { return Integer(j, out, ""); }

Result<void> DecodeInto(const Json& j, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Fail(TypeError(j, "", "bool"));
  out = j.get<bool>();
  return {};
}

Result<void> DecodeInto(const Json& j, InitParams& out) {
  return Object(j, "InitParams", [&](const std::string& k, const Json& v) -> Result<void> {
    if (k == "home-dir") return Text(v, out.home_dir, "InitParams.home-dir");
    if (k == "version") return Integer(v, out.version, "InitParams.version");
    return {};
  });
}

Result<void> DecodeInto(const Json& j, SetupParams& out) {
  return Object(j, "SetupParams", [&](const std::string& k, const Json& v) -> Result<void> {
    if (k == "test-url") return Text(v, out.test_url, "SetupParams.test-url");
    // Unknown keys and a null map both end here, leaving selected_map untouched.
    if (k != "selected-map" || v.is_null()) return {};
    if (!v.is_object()) return Fail(TypeError(v, "SetupParams.selected-map", "map[string]string"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string proxy;
      // A null entry leaves proxy empty and is still stored: {"A": null} gives "A" an empty
      // string. An error names the map, not the key inside it.
      if (auto r = Text(it.value(), proxy, "SetupParams.selected-map"); !r) return r;
      // Entries are merged into the map: a key already there is overwritten, others remain.
      out.selected_map[it.key()] = std::move(proxy);
    }
    return {};
  });
}

Result<void> DecodeInto(const Json& j, ChangeProxyParams& out) {
  return Object(j, "ChangeProxyParams", [&](const std::string& k, const Json& v) -> Result<void> {
    if (k == "group-name") return Text(v, out.group_name, "ChangeProxyParams.group-name");
    if (k == "proxy-name") return Text(v, out.proxy_name, "ChangeProxyParams.proxy-name");
    return {};
  });
}

Result<void> DecodeInto(const Json& j, TestDelayParams& out) {
  return Object(j, "TestDelayParams", [&](const std::string& k, const Json& v) -> Result<void> {
    if (k == "proxy-name") return Text(v, out.proxy_name, "TestDelayParams.proxy-name");
    if (k == "test-url") return Text(v, out.test_url, "TestDelayParams.test-url");
    if (k == "timeout") return Integer(v, out.timeout, "TestDelayParams.timeout");
    return {};
  });
}

Result<void> DecodeInto(const Json& j, SideLoadParams& out) {
  return Object(j, "SideLoadParams", [&](const std::string& k, const Json& v) -> Result<void> {
    if (k == "providerName") return Text(v, out.provider_name, "SideLoadParams.providerName");
    if (k == "data") return Text(v, out.data, "SideLoadParams.data");
    return {};
  });
}

Result<void> DecodeInto(const Json& j, UpdateParams& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(TypeError(j, "", "UpdateParams"));
  // The object is kept whole, so its keys and their types are not checked at this point.
  out.fields = j;
  return {};
}

// Meant as the target of a decode: a missing or null "test-url" keeps this default, while an empty
// string replaces it.
SetupParams defaultSetupParams() {
  SetupParams p;
  p.test_url = kDefaultTestURL;
  return p;
}

}  // namespace zelk::core
