// Reading fields of loose panel JSON: a missing key, a non-object and null all read as null.
#pragma once

#include "app/common/error/error.h"

namespace zelk::app::panel_json {

inline const ui::Json& Field(const ui::Json& object, const char* key) {
  static const ui::Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// A text as it is, any other value in its JSON form, null as the empty text.
inline std::string TextForm(const ui::Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// "message", else "msg" (null counts as absent), in its text form; empty when neither is there.
inline std::string MessageTextForm(const ui::Json& body) {
  const ui::Json& message = Field(body, "message");
  return TextForm(message.is_null() ? Field(body, "msg") : message);
}

inline ui::Json OrNull(const std::optional<int64_t>& v) { return v ? ui::Json(*v) : ui::Json(); }

}  // namespace zelk::app::panel_json
