/*
 * Turns raw document values into text and JSON and supplies the pieces of the reader's error
 * messages. ToJSON and MapToJSON call each other down the tree with a depth count, and ValueJSON
 * and MapJSON enter it at depth 0. String values and scalar keys pass through ValidUTF8 on the
 * way, because the JSON library throws when it dumps invalid UTF-8. ScalarText serves both sides:
 * it names JSON keys and feeds Describe, whose result TypeError puts after the path.
 */
#include "kernel/config/document.h"

namespace zelk::config::document {

namespace {

// Deeper trees than the document readers build are cut off instead of exhausting the stack.
constexpr int kMaxJsonDepth = structure::kMaxDepth + 8;

std::string_view Tag(const Value& v) {
  switch (v.Kind()) {
    case structure::ValueKind::kNull:
      return "!!null";
    case structure::ValueKind::kBool:
      return "!!bool";
    case structure::ValueKind::kInt:
    case structure::ValueKind::kUint:
      return "!!int";
    case structure::ValueKind::kFloat32:
    case structure::ValueKind::kFloat64:
      return "!!float";
    case structure::ValueKind::kString:
      return "!!str";
    case structure::ValueKind::kList:
      return "!!seq";
    case structure::ValueKind::kMap:
      return "!!map";
  }
  return "!!unknown";
}

Json ToJSON(const Value& v, int depth);

Json MapToJSON(const structure::Map& m, int depth) {
  Json out = Json::object();
  for (const auto& [key, value] : m) {
    // JSON keys are texts: scalar keys in their text form, others as their JSON text.
    std::string name;
    if (auto text = ScalarText(key)) {
      name = ValidUTF8(*text);
    } else {
      // A list key [1, 2] becomes the name "[1,2]"; nesting inside keys counts towards the same
      // depth limit as nesting inside values.
      name = ToJSON(key, depth + 1).dump();
    }
    // Different keys can share one name: the integer 1 and the string "1" both become "1", and the
    // later value replaces the earlier.
    out[name] = ToJSON(value, depth + 1);
  }
  return out;
}

Json ToJSON(const Value& v, int depth) {
  if (depth > kMaxJsonDepth) return nullptr;
  switch (v.Kind()) {
    case structure::ValueKind::kNull:
      return nullptr;
    case structure::ValueKind::kBool:
      return v.AsBool();
    case structure::ValueKind::kInt:
      return v.AsInt();
    case structure::ValueKind::kUint:
      return v.AsUint();
    case structure::ValueKind::kFloat32:
    case structure::ValueKind::kFloat64: {
      double d = v.AsFloat();
      if (!std::isfinite(d)) return nullptr;  // JSON has no infinities or NaN
      return d;
    }
    case structure::ValueKind::kString:
      return ValidUTF8(v.AsString());
    case structure::ValueKind::kList: {
      Json out = Json::array();
      for (const Value& item : v.AsList()) out.push_back(ToJSON(item, depth + 1));
      return out;
    }
    case structure::ValueKind::kMap:
      return MapToJSON(v.AsMap(), depth);
  }
  return nullptr;
}

}  // namespace

std::string Describe(const Value& v) {
  auto text = ScalarText(v);
  // Null has a text form, the empty string, so it is tested separately to give a bare "!!null"
  // without an empty pair of backquotes.
  if (!text || v.IsNull()) return std::string(Tag(v));
  // Long scalars are cut so that an error line stays readable.
  constexpr std::size_t kShown = 64;
  // The cut counts bytes and may split a character; ValidUTF8 turns the leftover bytes into U+FFFD
  // before the dots are added.
  if (text->size() > kShown) *text = ValidUTF8(text->substr(0, kShown)) + "...";
  return fmt::format("{} `{}`", Tag(v), ValidUTF8(*text));
}

// An empty path drops the prefix; path "a.b" with a list read as a string gives "yaml: a.b: cannot
// unmarshal !!seq into string".
Error TypeError(const std::string& path, const Value& v, std::string_view into) {
  std::string where = path.empty() ? std::string() : path + ": ";
  return Error(fmt::format("yaml: {}cannot unmarshal {} into {}", where, Describe(v), into),
               ErrorKind::kInvalidArgument);
}

std::optional<std::string> ScalarText(const Value& v) {
  switch (v.Kind()) {
    case structure::ValueKind::kNull:
      return std::string();
    case structure::ValueKind::kBool:
      return std::string(v.AsBool() ? "true" : "false");
    case structure::ValueKind::kInt:
      return std::to_string(v.AsInt());
    case structure::ValueKind::kUint:
      return std::to_string(v.AsUint());
    case structure::ValueKind::kFloat32:
    case structure::ValueKind::kFloat64: {
      double d = v.AsFloat();
      if (std::isnan(d)) return std::string(".nan");
      if (std::isinf(d)) return std::string(d > 0 ? ".inf" : "-.inf");
      return fmt::format("{}", d);
    }
    case structure::ValueKind::kString:
      return v.AsString();
    case structure::ValueKind::kList:
    case structure::ValueKind::kMap:
      break;
  }
  return std::nullopt;
}

// Spellings match exactly, so "yES" gives nullopt, and so do "true" and "false".
std::optional<bool> OldBool(std::string_view t) {
  if (t == "y" || t == "Y" || t == "yes" || t == "Yes" || t == "YES" || t == "on" || t == "On" || t == "ON") {
    return true;
  }
  if (t == "n" || t == "N" || t == "no" || t == "No" || t == "NO" || t == "off" || t == "Off" || t == "OFF") {
    return false;
  }
  return std::nullopt;
}

std::string Child(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string Index(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

int NodeKindNumber(const Value& v) {
  if (v.IsList()) return 2;
  if (v.IsMap()) return 4;
  return 8;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    }
    // n is still 0 for a byte that can't start a sequence, such as 0x80 or 0xFF. The length test
    // must precede the loop, which would otherwise read past the end of s on a cut-off sequence.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    // min refuses overlong forms: C0 80 decodes to 0, below 0x80, and comes out as two replacement
    // characters.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skipping a single byte keeps a good character that follows a broken lead: E2 41 gives
      // U+FFFD, then "A".
      ++i;
    }
  }
  return out;
}

Json ValueJSON(const Value& v) { return ToJSON(v, 0); }

Json MapJSON(const structure::Map& m) { return MapToJSON(m, 0); }

}  // namespace zelk::config::document
