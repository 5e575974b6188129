// Reading a configuration document into raw records, and writing raw records as JSON, driven by
// each record's field table (structure::Fields: key, member, flags).
//
// The reader follows the rules of a YAML document reader rather than those of the lenient option
// decoder, because the raw records are the document itself:
// - keys match exactly; keys a record does not have are ignored;
// - a key that is absent, or present with a null value for a scalar or a section, keeps the
//   field's default; null clears a list, a map or an optional value;
// - inside a section only the keys given replace their defaults; a list or map given replaces
//   the default one;
// - any scalar reads as text (numbers in their decimal form); integers must be integers that
//   fit the field's width; booleans also accept the YAML 1.1 words (yes, no, on, off, y, n);
// - text-decoded types (enumerations, prefixes) give their own error unchanged.
// In the JSON form, kOmitEmpty marks a key that is left out when zero or empty; a record may
// rename keys for JSON with a kJsonKeys table of {document key, JSON key}.
//
// Only the raw-config sources instantiate these templates.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/orderedmap/orderedmap.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"

namespace zelk::config::document {

using structure::Value;
using Json = nlohmann::ordered_json;

// ---- helpers (document.cpp) ----

// "!!str `abc`", "!!int `7`", "!!seq", "!!map", ... as the YAML reader names a node.
std::string Describe(const Value& v);
Error TypeError(const std::string& path, const Value& v, std::string_view into);
// The text of a scalar (numbers in decimal, reals in their shortest form, YAML spellings for
// infinities and NaN); nullopt for lists and maps.
std::optional<std::string> ScalarText(const Value& v);
// true/false of a YAML 1.1 boolean word, nullopt for anything else.
std::optional<bool> OldBool(std::string_view text);
std::string Child(const std::string& path, std::string_view key);
std::string Index(const std::string& path, std::size_t i);
// The number of the YAML node kind (sequence 2, mapping 4, scalar 8) named in ordered-map errors.
int NodeKindNumber(const Value& v);

// Texts as valid UTF-8 (each invalid byte becomes U+FFFD), so that the JSON form always dumps.
std::string ValidUTF8(std::string_view text);
Json ValueJSON(const Value& v);
Json MapJSON(const structure::Map& m);

// ---- traits ----

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct IsOrderedMap : std::false_type {};
template <class V, class H>
struct IsOrderedMap<orderedmap::OrderedMap<std::string, V, H>> : std::true_type {};
template <class T>
struct MappedOf {
  using type = typename T::mapped_type;
};
template <class V, class H>
struct MappedOf<orderedmap::OrderedMap<std::string, V, H>> {
  using type = V;
};

template <class T>
concept Record = requires {
  T::kFields.items;
};
template <class T>
concept ValueReader = requires(T& t, const Value& v) {
  { t.UnmarshalValue(v) } -> std::same_as<Result<void>>;
};
template <class T>
concept MemberText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Result<void>>;
};
template <class T>
concept FreeText = requires(T& t, std::string_view s) {
  { UnmarshalText(t, s) } -> std::same_as<Result<void>>;
};
template <class T>
concept FreeTextSwapped = requires(T& t, std::string_view s) {
  { UnmarshalText(s, t) } -> std::same_as<Result<void>>;
};
template <class T>
concept TextReader = MemberText<T> || FreeText<T> || FreeTextSwapped<T>;
template <class T>
concept MemberTextWriter = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
};
template <class T>
concept FreeTextWriter = requires(const T& t) {
  { MarshalText(t) } -> std::convertible_to<std::string>;
};

template <class T>
std::string TypeName() {
  if constexpr (requires { std::string_view(T::kTypeName); }) {
    return std::string(T::kTypeName);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsTextMap<T>::value || IsOrderedMap<T>::value) {
    return "map[string]" + TypeName<typename MappedOf<T>::type>();
  } else if constexpr (std::is_same_v<T, structure::Map>) {
    return "map[string]any";
  } else if constexpr (std::is_same_v<T, boost::asio::ip::address>) {
    return "IP address";
  } else {
    return "value";
  }
}

// ---- reading ----

template <class T>
Result<void> Read(const Value& v, T& out, const std::string& path);

template <class T>
Result<void> ReadInteger(const Value& v, T& out, const std::string& path) {
  auto fail = [&] { return Fail(TypeError(path, v, TypeName<T>())); };
  if (v.IsInt()) {
    if (!std::in_range<T>(v.AsInt())) return fail();
    out = static_cast<T>(v.AsInt());
    return {};
  }
  if (v.IsUint()) {
    if (!std::in_range<T>(v.AsUint())) return fail();
    out = static_cast<T>(v.AsUint());
    return {};
  }
  if (v.IsFloat()) {
    // A whole real within range (1e3); fractions and out-of-range values are refused.
    double d = v.AsFloat();
    if (!std::isfinite(d) || std::trunc(d) != d) return fail();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      auto i = static_cast<std::int64_t>(d);
      if (!std::in_range<T>(i)) return fail();
      out = static_cast<T>(i);
      return {};
    }
    if (d >= 0 && d < 18446744073709551616.0) {
      auto u = static_cast<std::uint64_t>(d);
      if (!std::in_range<T>(u)) return fail();
      out = static_cast<T>(u);
      return {};
    }
    return fail();
  }
  return fail();
}

template <class T>
Result<void> ReadText(const Value& v, T& out, const std::string& path) {
  auto text = ScalarText(v);
  if (!text) return Fail(TypeError(path, v, "string"));
  if constexpr (MemberText<T>) {
    return out.UnmarshalText(*text);
  } else if constexpr (FreeText<T>) {
    return UnmarshalText(out, *text);
  } else {
    return UnmarshalText(*text, out);
  }
}

template <class T, class F>
bool ReadField(const structure::Map& m, T& out, const F& field, const std::string& path, Result<void>& result) {
  const Value* v = m.Find(field.key);
  if (v == nullptr) return true;
  result = Read(*v, out.*field.member, Child(path, field.key));
  return result.has_value();
}

template <class T>
Result<void> ReadRecord(const Value& v, T& out, const std::string& path) {
  if (!v.IsMap()) return Fail(TypeError(path, v, TypeName<T>()));
  const structure::Map& m = v.AsMap();
  Result<void> result;
  structure::ApplyFields(T::kFields, [&](const auto&... fields) { (ReadField(m, out, fields, path, result) && ...); });
  return result;
}

// Null clears what can be absent or empty and leaves scalars and records as they are.
template <class T>
void ReadNull(T& out) {
  if constexpr (IsOptional<T>::value) {
    out.reset();
  } else if constexpr (IsVector<T>::value || IsTextMap<T>::value || IsOrderedMap<T>::value ||
                       std::is_same_v<T, structure::Map> || std::is_same_v<T, Value>) {
    out = T{};
  }
}

template <class T>
Result<void> Read(const Value& v, T& out, const std::string& path) {
  if (v.IsNull()) {
    ReadNull(out);
    return {};
  }
  if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return Read(v, *out, path);
  } else if constexpr (ValueReader<T>) {
    return out.UnmarshalValue(v);
  } else if constexpr (TextReader<T>) {
    return ReadText(v, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.IsBool()) {
      out = v.AsBool();
      return {};
    }
    if (v.IsString()) {
      if (auto b = OldBool(v.AsString())) {
        out = *b;
        return {};
      }
    }
    return Fail(TypeError(path, v, "bool"));
  } else if constexpr (std::is_integral_v<T>) {
    return ReadInteger(v, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto text = ScalarText(v);
    if (!text) return Fail(TypeError(path, v, "string"));
    out = std::move(*text);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, structure::Map>) {
    if (!v.IsMap()) return Fail(TypeError(path, v, TypeName<T>()));
    out = v.AsMap();
    return {};
  } else if constexpr (std::is_same_v<T, boost::asio::ip::address>) {
    auto text = ScalarText(v);
    if (!text) return Fail(TypeError(path, v, TypeName<T>()));
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(*text, ec);
    if (ec) {
      return Fail(Error(fmt::format("invalid IP address \"{}\"", *text), ErrorKind::kInvalidArgument));
    }
    out = addr;
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!v.IsList()) return Fail(TypeError(path, v, TypeName<T>()));
    const structure::List& items = v.AsList();
    T list(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto r = Read(items[i], list[i], Index(path, i)); !r) return r;
    }
    out = std::move(list);
    return {};
  } else if constexpr (IsTextMap<T>::value || IsOrderedMap<T>::value) {
    if (!v.IsMap()) {
      if constexpr (IsOrderedMap<T>::value) {
        return Failf("pipeline must contain YAML mapping, has {}", NodeKindNumber(v));
      } else {
        return Fail(TypeError(path, v, TypeName<T>()));
      }
    }
    T map;
    for (const auto& [key, value] : v.AsMap()) {
      auto name = ScalarText(key);
      if (!name) return Fail(TypeError(path, key, "string"));
      typename MappedOf<T>::type item{};
      if (auto r = Read(value, item, Child(path, *name)); !r) return r;
      if constexpr (IsOrderedMap<T>::value) {
        map.Set(*name, std::move(item));
      } else {
        map.insert_or_assign(std::move(*name), std::move(item));
      }
    }
    out = std::move(map);
    return {};
  } else if constexpr (Record<T>) {
    return ReadRecord(v, out, path);
  } else {
    static_assert(Record<T>, "no document form for this type");
  }
}

// ---- writing ----

template <class T>
Json Write(const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value || IsTextMap<typename T::value_type>::value) {
      return v->empty();
    } else if constexpr (IsOrderedMap<typename T::value_type>::value) {
      return v->Len() == 0;
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsTextMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
std::string_view JsonKey(std::string_view key) {
  if constexpr (requires { T::kJsonKeys; }) {
    for (const auto& [from, to] : T::kJsonKeys) {
      if (from == key) return to;
    }
  }
  return key;
}

template <class T>
Json WriteRecord(const T& record) {
  Json out = Json::object();
  structure::ApplyFields(T::kFields, [&](const auto&... fields) {
    auto one = [&](const auto& field) {
      const auto& member = record.*field.member;
      if ((field.flags & structure::kOmitEmpty) != 0 && IsEmpty(member)) return;
      out[std::string(JsonKey<T>(field.key))] = Write(member);
    };
    (one(fields), ...);
  });
  return out;
}

template <class T>
Json Write(const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return Write(*v);
  } else if constexpr (MemberTextWriter<T>) {
    return ValidUTF8(v.MarshalText());
  } else if constexpr (FreeTextWriter<T>) {
    return ValidUTF8(MarshalText(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ValidUTF8(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return ValueJSON(v);
  } else if constexpr (std::is_same_v<T, structure::Map>) {
    return MapJSON(v);
  } else if constexpr (std::is_same_v<T, boost::asio::ip::address>) {
    return v.to_string();
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(Write(item));
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    Json out = Json::object();
    for (const auto& [key, item] : v) out[ValidUTF8(key)] = Write(item);
    return out;
  } else if constexpr (IsOrderedMap<T>::value) {
    Json out = Json::object();
    for (auto* p = v.Oldest(); p != nullptr; p = p->Next()) out[ValidUTF8(p->Key)] = Write(p->Value);
    return out;
  } else if constexpr (Record<T>) {
    return WriteRecord(v);
  } else {
    static_assert(Record<T>, "no JSON form for this type");
  }
}

}  // namespace zelk::config::document
