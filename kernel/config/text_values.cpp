/*
 * Gives document values a text form and holds the string helpers for the section parsers. Both
 * value readers go through JSON, and DefaultText builds on ValueTexts. SplitText and TrimBlank
 * return views into the caller's text, which must outlive them.
 */
#include "kernel/config/text_values.h"

#include <nlohmann/json.hpp>

#include "kernel/common/utils/text.h"
#include "kernel/config/document.h"

namespace zelk::config {

Result<std::vector<std::string>> ValueTexts(const structure::Value& value) {
  return utils::ToStringSlice(nlohmann::json(document::ValueJSON(value)));
}

std::string DefaultText(const structure::Value& value) {
  if (value.IsString()) return value.AsString();
  // Failure here means the value is neither text nor list, so its JSON form is used instead: the
  // number 5 gives 5.
  auto texts = ValueTexts(value);
  if (!texts) return document::ValueJSON(value).dump();
  std::string out = "[";
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (i != 0) out += ' ';
    out += (*texts)[i];
  }
  return out + "]";
}

std::vector<std::string_view> SplitText(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    // After a trailing separator start equals the text's size; the next search finds nothing and
    // substr gives an empty last piece, so "a," yields "a" and "".
    start = at + 1;
  }
}

std::string_view TrimBlank(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // The search from the end must succeed, since a non-blank was found above. For " ab " the places
  // are 1 and 2, giving length 2.
  return text.substr(b, text.find_last_not_of(kSpace) - b + 1);
}

bool HasPrefixFold(std::string_view text, std::string_view prefix) {
  // Guards the indexing below, which runs over the prefix's length.
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace zelk::config
