// JSON and YAML forms of the atomic holders: each reads and writes as the plain value it holds,
// so holders can sit inside records that are encoded or decoded. Decoding always fills a fresh
// temporary (false, 0, or T's zero value) and stores it only on success, so a failed decode
// leaves the holder as it was; JSON null stores that temporary's starting value.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/errors/error.h"

namespace nlohmann {

template <>
struct adl_serializer<zelk::atomic::Bool> {
  static void to_json(json& j, const zelk::atomic::Bool& b) { j = b.Load(); }
  static void from_json(const json& j, zelk::atomic::Bool& b) {
    bool tmp = false;
    if (!j.is_null()) {
      if (!j.is_boolean()) {
        throw json::type_error::create(302, std::string("type must be boolean, but is ") + j.type_name(), &j);
      }
      tmp = j.get<bool>();
    }
    b.Store(tmp);
  }
};

template <>
struct adl_serializer<zelk::atomic::Int64> {
  static void to_json(json& j, const zelk::atomic::Int64& v) { j = v.Load(); }
  static void from_json(const json& j, zelk::atomic::Int64& v) {
    int64_t tmp = 0;
    if (!j.is_null()) {
      // Only whole numbers in range: 1.5 or 2^63 are errors, not silently truncated.
      const bool fits =
          j.is_number_integer() &&
          (!j.is_number_unsigned() || j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
      if (!fits) {
        throw json::type_error::create(302, std::string("type must be a 64-bit integer, but is ") + j.type_name(), &j);
      }
      tmp = j.get<int64_t>();
    }
    v.Store(tmp);
  }
};

namespace zelk_atomic_detail {
template <class T>
struct IsSharedPtr : std::false_type {};
template <class U>
struct IsSharedPtr<std::shared_ptr<U>> : std::true_type {};
}  // namespace zelk_atomic_detail

template <class T>
struct adl_serializer<zelk::atomic::TypedValue<T>> {
  static void to_json(json& j, const zelk::atomic::TypedValue<T>& v) {
    if constexpr (zelk_atomic_detail::IsSharedPtr<T>::value) {
      // A service held by reference: null when none, else what it points to.
      const T p = v.Load();
      if (p == nullptr) {
        j = nullptr;
      } else {
        j = *p;
      }
    } else {
      j = v.Load();
    }
  }
  static void from_json(const json& j, zelk::atomic::TypedValue<T>& v) {
    T tmp{};
    if (!j.is_null()) j.get_to(tmp);
    v.Store(std::move(tmp));
  }
};

}  // namespace nlohmann

namespace YAML {

template <>
struct convert<zelk::atomic::Bool> {
  static Node encode(const zelk::atomic::Bool& b) { return Node(b.Load()); }
  static bool decode(const Node& node, zelk::atomic::Bool& b) {
    bool tmp = false;
    if (!node.IsNull() && !convert<bool>::decode(node, tmp)) return false;
    b.Store(tmp);
    return true;
  }
};

template <>
struct convert<zelk::atomic::Int64> {
  static Node encode(const zelk::atomic::Int64& v) { return Node(v.Load()); }
  static bool decode(const Node& node, zelk::atomic::Int64& v) {
    int64_t tmp = 0;
    if (!node.IsNull() && !convert<int64_t>::decode(node, tmp)) return false;
    v.Store(tmp);
    return true;
  }
};

template <class T>
struct convert<zelk::atomic::TypedValue<T>> {
  static Node encode(const zelk::atomic::TypedValue<T>& v) { return Node(v.Load()); }
  static bool decode(const Node& node, zelk::atomic::TypedValue<T>& v) {
    T tmp{};
    if (!node.IsNull()) {
      try {
        tmp = node.as<T>();
      } catch (const YAML::Exception&) {
        return false;
      }
    }
    v.Store(std::move(tmp));
    return true;
  }
};

}  // namespace YAML

namespace zelk::atomic {

// The JSON text of a holder's value; an error when the value cannot be written as JSON.
template <class H>
Result<std::string> MarshalJSON(const H& holder) {
  try {
    nlohmann::json j;
    nlohmann::adl_serializer<H>::to_json(j, holder);
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// Decodes a JSON text into the holder; on error the holder keeps its value.
template <class H>
Result<void> UnmarshalJSON(H& holder, std::string_view text) {
  try {
    nlohmann::json::parse(text).get_to(holder);
    return {};
  } catch (const std::exception& e) {
    return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
  }
}

template <class H>
YAML::Node MarshalYAML(const H& holder) {
  return YAML::convert<H>::encode(holder);
}

// Decodes a parsed YAML node into the holder; on error the holder keeps its value.
template <class H>
Result<void> UnmarshalYAML(H& holder, const YAML::Node& node) {
  try {
    if (YAML::convert<H>::decode(node, holder)) return {};
    return Fail(Error(
        fmt::format("yaml: cannot decode {} into the holder", node.IsScalar() ? "'" + node.Scalar() + "'" : "node"),
        ErrorKind::kInvalidArgument));
  } catch (const std::exception& e) {
    return Fail(Error(e.what(), ErrorKind::kInvalidArgument));
  }
}

}  // namespace zelk::atomic
