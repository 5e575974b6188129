// Small pieces shared by the records' JSON codecs: optional values written as null,
// enumerations read by stored name, and the tolerant decode that restores defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/common/json/json_reader.h"
#include "app/common/print/print.h"
#include "app/enum/enum.h"

namespace zelk::app {

template <class T>
ui::Json Opt(const std::optional<T>& v) {
  return v ? ui::Json(*v) : ui::Json(nullptr);
}

// An enumeration by its stored name; absent or null gives the default, another text fails
// unless a fallback value is given.
template <class E>
E ReadEnum(ui::JsonReader& r, std::string_view key, E def, std::optional<E> fallback = std::nullopt) {
  auto s = r.OptString(key);
  if (!s) return def;
  if (auto e = FromStoredName<E>(*s)) return *e;
  if (fallback) return *fallback;
  r.Fail(std::string(key) + ": unknown value " + *s);
  return def;
}

inline void WarnDamaged(std::string_view what, const ui::Error& e) {
  ui::commonPrint().log("Discarded damaged " + std::string(what) + " and restored defaults: " + e.Message(),
                        ui::PrintLevel::warning);
}

// Runs the decode; a failure is logged as damaged data and the fallback is used instead.
template <class T, class Decode>
T DecodeOrRestoreDefault(std::string_view what, Decode&& decode, T fallback) {
  ui::Result<T> r = decode();
  if (r) return std::move(*r);
  WarnDamaged(what, r.error());
  return fallback;
}

}  // namespace zelk::app
