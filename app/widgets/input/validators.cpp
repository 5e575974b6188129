/*
 * Splits typed text into values and checks texts, answering an error message or none. AddValidator
 * works on the pieces that SplitValues yields, while the other checks compare the text exactly as
 * it is passed in, spaces included. No state is kept between calls: the listed values, the edited
 * one and the wording all arrive as arguments.
 */
#include "app/widgets/input/validators.h"

#include <glib.h>

#include <algorithm>

namespace zelk::app::widgets {

// Catalogue objects hold nothing of their own, so a copy reads the same texts.
ValidatorTexts ValidatorTextsOf(const AppLocalizations& l) {
  return {
      [l](const std::string& label) { return l.emptyTip(label); },
      [l](const std::string& label) { return l.existsTip(label); },
      [l](const std::string& label, int max) { return l.maxLengthTip(label, max); },
  };
}
namespace {

std::string Trim(const std::string& s) {
  // g_strstrip edits its argument in place and returns it, so it needs a writable copy, and the
  // result must be in a std::string before that copy is freed.
  gchar* copy = g_strdup(s.c_str());
  std::string out = g_strstrip(copy);  // white space at both ends, as the toolkit trims
  g_free(copy);
  return out;
}

bool Contains(const std::vector<std::string>& items, const std::string& value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

}  // namespace

size_t Utf16Length(const std::string& text) {
  size_t units = 0;
  // The text must be valid UTF-8, since the step to the next character trusts its lead byte. A
  // character above U+FFFF takes a surrogate pair: U+1F600 counts 2, "a" counts 1.
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) units += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
  return units;
}

std::vector<std::string> SplitValues(const std::string& text) {
  static const std::string kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C
  std::vector<std::string> parts;
  std::string part;
  auto flush = [&] {
    std::string value = Trim(part);
    // Cleared before the test, so that a dropped piece doesn't run into the next one.
    part.clear();
    if (!value.empty() && !Contains(parts, value)) parts.push_back(std::move(value));
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ',') {
      flush();
      ++i;
    } else if (text.compare(i, kFullWidthComma.size(), kFullWidthComma) == 0) {
      flush();
      i += kFullWidthComma.size();
    } else {
      // Copying byte by byte is enough, because in UTF-8 neither comma's bytes can begin inside
      // another character.
      part += text[i++];
    }
  }
  // The last value has no comma after it to flush it.
  flush();
  return parts;
}

Validation AddValidator(const std::string& text, const std::vector<std::string>& items, int maxLength,
                        const std::string& label, const ValidatorTexts& texts) {
  const std::vector<std::string> values = SplitValues(text);
  if (values.empty()) return texts.emptyTip(label);
  // Every length is checked before any duplicate, so an overlong second value is reported ahead of
  // a first one already listed.
  for (const auto& v : values)
    if (Utf16Length(v) > static_cast<size_t>(maxLength)) return texts.maxLengthTip(label, maxLength);
  for (const auto& v : values)
    if (Contains(items, v)) return texts.existsTip(label);
  return std::nullopt;
}

Validation EditValidator(const std::string& text, const std::vector<std::string>& items, const std::string& edited,
                         const std::string& label, const ValidatorTexts& texts) {
  if (text != edited && Contains(items, text)) return texts.existsTip(label);
  return std::nullopt;
}

Validation UniqueValidator(const std::string& key, const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::optional<std::string>& edited, const std::string& keyLabel,
                           const ValidatorTexts& texts) {
  const bool taken = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
  // The entry being edited is itself among the entries, so its unchanged key counts as taken and
  // has to be let through here.
  if (taken && (!edited || key != *edited)) return texts.existsTip(keyLabel);
  return std::nullopt;
}

Validation FieldValidation(const std::string& text, const std::function<Validation(const std::string&)>& validator,
                           const std::string& emptyLabel, const ValidatorTexts& texts) {
  if (validator)
    if (Validation own = validator(text)) return own;
  // The text isn't trimmed, so a single space passes as not empty.
  if (text.empty()) return texts.emptyTip(emptyLabel);
  return std::nullopt;
}

}  // namespace zelk::app::widgets
