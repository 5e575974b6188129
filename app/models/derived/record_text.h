// Text form and hash of the derived records. A record lists its fields once, as name and
// value pairs (`fields()`), under its name (`kRecordName`); its log text
// "Name(field: value, ...)" and its hash are both walked from that list, so the two cannot
// drift from the record's equality.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/common/error/error.h"
#include "app/enum/enum.h"
#include "app/models/common.h"
#include "app/models/profile.h"

namespace zelk::app {

// Refers to the value and does not copy it, so it is valid only as long as the record is.
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
// Pass a member, not a temporary: the reference would dangle once the full expression ends.
template <class T>
Field<T> Named(std::string_view name, const T& value) {
  return {name, value};
}
// A record's fields as a callable that hands them all to a visitor, fields()(visit) =
// visit(field...): lighter to compile than a std::tuple, whose constructor constraints cost
// each record with many fields a tenth of a second or more in every unit that includes it.
template <class... F>
auto FieldList(F... fields) {
  // Captures the Field pairs by value, since the parameters end with this call; the values they
  // refer to are not copied.
  return [fields...](auto&& visit) { return visit(fields...); };
}

// Asks only that fields() can be called; what it returns is first tested when a visitor is passed
// in.
template <class R>
concept Described = requires(const R& r) {
  { R::kRecordName } -> std::convertible_to<std::string_view>;
  r.fields();
};

template <class T>
concept HasEnumInfo = requires {
  EnumInfo<T>::kName;
};
template <class T>
concept HasToString = requires(const T& v) {
  { v.toString() } -> std::convertible_to<std::string>;
};
// The exact return type keeps out classes whose identity() means something else. FunctionValue
// meets it.
template <class T>
concept HasIdentity = requires(const T& v) {
  { v.identity() } -> std::same_as<const void*>;
};
template <class T>
concept IsDuration = requires {
  typename T::rep;
  typename T::period;
};
template <class T>
concept HasToJson = requires(const T& v) {
  { v.toJson() } -> std::convertible_to<ui::Json>;
};

namespace detail {

// Depends on the order of calls, so the same hashes mixed in another sequence generally give
// another seed.
inline void HashMix(size_t& seed, size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::string NumberText(double v);
std::string IpInfoText(const IpInfo& v);
std::string LinkText(const ProfileRuleLink& v);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
// Matches std::map with its default comparator and allocator; other maps fall through to the
// static_assert in TextOf.
template <class T>
struct IsMapLike : std::false_type {};
template <class K, class V>
struct IsMapLike<std::map<K, V>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {};

}  // namespace detail

template <class T>
std::string TextOf(const T& v);
template <class T>
size_t HashOf(const T& v);

template <class T>
std::string TextOf(const T& v) {
  // The first matching branch wins, so order matters: bool must precede the integral test, which
  // it also passes and which would print 1. A type with both toString and toJson uses toString.
  if constexpr (Described<T>) {
    std::string out(T::kRecordName);
    out += '(';
    bool first = true;
    // The comma fold runs left to right, and first suppresses the leading separator. A VM2 of 1
    // and 2 grows from "VM2(" to "VM2(a: 1", then "VM2(a: 1, b: 2", and gets its bracket below.
    v.fields()([&](const auto&... f) {
      ((out += (first ? "" : ", "), out += f.name, out += ": ", out += TextOf(f.value), first = false), ...);
    });
    return out + ')';
  } else if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::integral<T>) {
    return std::to_string(v);
  } else if constexpr (std::floating_point<T>) {
    return detail::NumberText(v);
  } else if constexpr (std::same_as<T, ui::Json>) {
    return v.dump();
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    // Strings are not quoted or escaped, so the string "null" looks like an empty optional; the
    // text is for reading, not for parsing back.
    return std::string(std::string_view(v));
  } else if constexpr (HasEnumInfo<T>) {
    return TextForm(v);
  } else if constexpr (std::same_as<T, IpInfo>) {
    return detail::IpInfoText(v);
  } else if constexpr (HasIdentity<T>) {
    return v.identity() ? "Closure" : "null";
  } else if constexpr (IsDuration<T>) {
    // Truncates towards zero: 1500 microseconds print as 1ms.
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(v).count()) + "ms";
  } else if constexpr (std::same_as<T, ProfileRuleLink>) {
    return detail::LinkText(v);
  } else if constexpr (HasToString<T>) {
    return v.toString();
  } else if constexpr (HasToJson<T>) {
    return v.toJson().dump();
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? TextOf(*v) : std::string("null");
  } else if constexpr (detail::IsPair<T>::value) {
    return TextOf(v.first) + ": " + TextOf(v.second);
  } else if constexpr (detail::IsVector<T>::value || detail::IsMapLike<T>::value || detail::IsSet<T>::value) {
    constexpr bool kBraces = !detail::IsVector<T>::value;
    std::string out = kBraces ? "{" : "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      out += TextOf(e);
      first = false;
    }
    return out + (kBraces ? "}" : "]");
  } else {
    // Depends on T so that it fires only when a type reaches this branch, and not whenever the
    // header is included.
    static_assert(sizeof(T) == 0, "no text form for this field type");
  }
}

template <class T>
size_t HashOf(const T& v) {
  if constexpr (Described<T>) {
    // Seeding with the name sets apart record types that have the same field values.
    size_t seed = std::hash<std::string_view>{}(T::kRecordName);
    v.fields()([&](const auto&... f) { (detail::HashMix(seed, HashOf(f.value)), ...); });
    return seed;
  } else if constexpr (std::integral<T> || std::floating_point<T> || std::is_enum_v<T>) {
    return std::hash<T>{}(v);
  } else if constexpr (std::same_as<T, ui::Json>) {
    return std::hash<ui::Json>{}(v);
  } else if constexpr (HasIdentity<T>) {
    // Hashes the pointer that FunctionValue's equality compares, so copies of one function hash
    // alike.
    return std::hash<const void*>{}(v.identity());
  } else if constexpr (IsDuration<T>) {
    return std::hash<typename T::rep>{}(v.count());
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::hash<std::string_view>{}(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    // Keeps an empty optional apart from a present value whose hash is 0: that one gives 1, and a
    // hash of 5 gives 156.
    return v ? HashOf(*v) * 31 + 1 : 0;
  } else if constexpr (detail::IsPair<T>::value) {
    size_t seed = HashOf(v.first);
    detail::HashMix(seed, HashOf(v.second));
    return seed;
  } else if constexpr (detail::IsVector<T>::value || detail::IsMapLike<T>::value || detail::IsSet<T>::value) {
    // The length goes in first, then the elements in iteration order, which for maps and sets is
    // the sorted order.
    size_t seed = v.size();
    for (const auto& e : v) detail::HashMix(seed, HashOf(e));
    return seed;
  } else {
    // Records of the other packages hash through their text form, which covers every field.
    return std::hash<std::string>{}(TextOf(v));
  }
}

}  // namespace zelk::app

// Lets any described record be a key in the unordered containers without a specialisation of its
// own.
template <zelk::app::Described R>
struct std::hash<R> {
  size_t operator()(const R& r) const { return zelk::app::HashOf(r); }
};
