/*
 * Normalises locale names and lists the names a table may be stored under. matchLocaleName walks
 * the list from localeNameCandidates, most specific first, and the caller's predicate decides
 * which name exists. Names are split by position and length alone, so no code is checked against a
 * list of known languages.
 */
#include "app/l10n/locale_name.h"

#include <algorithm>
#include <cctype>

namespace zelk::app {
namespace {

bool IsSeparator(char c) { return c == '-' || c == '_'; }

// Where a name splits into language and the rest: position 2 ("en_US"), else 3 ("fil_PH").
std::optional<size_t> SeparatorOf(std::string_view name) {
  if (name.size() > 2 && IsSeparator(name[2])) return 2;
  if (name.size() > 3 && IsSeparator(name[3])) return 3;
  return std::nullopt;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A region subtag is written in upper case; longer subtags (scripts, variants) stay.
std::string Subtag(std::string_view part) { return part.size() < 4 ? Upper(part) : std::string(part); }

std::optional<std::string> LanguageAndRegion(std::string_view name) {
  // Ten characters is a two-letter language, a four-letter script and a two-letter region with
  // their separators, as in "zh_Hant_TW".
  if (name.size() < 10) return std::nullopt;
  auto sep = SeparatorOf(name);
  if (!sep) return std::nullopt;
  std::string_view rest = name.substr(*sep + 1);
  // For "Hant_TW" the separator sits at index 4, so five characters go and "TW" is left.
  if (rest.size() > 4 && IsSeparator(rest[4])) rest.remove_prefix(5);  // the script subtag
  return std::string(name.substr(0, *sep)) + "_" + Subtag(rest);
}

std::optional<std::string> LanguageOnly(std::string_view name) {
  // The one step that lowers the language's case: "EN" gives "en". A name over three characters
  // with no separator, such as "english", gives none.
  if (auto sep = SeparatorOf(name)) return Lower(name.substr(0, *sep));
  if (name.size() <= 3) return Lower(name);
  return std::nullopt;
}

}  // namespace

std::string canonicalizedLocale(std::string_view name) {
  if (name == "C") return "en_ISO";
  if (name.size() < 5) return std::string(name);
  auto sep = SeparatorOf(name);
  if (!sep) return std::string(name);
  // Only the first separator is replaced, and the rest counts as one subtag: "us" becomes "US",
  // while "Hant-tw" has seven characters and stays.
  return std::string(name.substr(0, *sep)) + "_" + Subtag(name.substr(*sep + 1));
}

std::string localeNameOf(const Locale& locale) {
  // The text form would end in a bare "_" here, as in "en_".
  if (locale.country && locale.country->empty()) return canonicalizedLocale(locale.language);
  return canonicalizedLocale(localeText(locale));
}

std::vector<std::string> localeNameCandidates(std::string_view name) {
  std::vector<std::string> out;
  auto add = [&](std::optional<std::string> candidate) {
    if (candidate && std::ranges::find(out, *candidate) == out.end()) out.push_back(std::move(*candidate));
  };
  add(std::string(name));
  add(canonicalizedLocale(name));
  add(LanguageAndRegion(name));
  add(LanguageOnly(name));
  return out;
}

std::optional<std::string> matchLocaleName(std::string_view name,
                                           const std::function<bool(std::string_view)>& available) {
  for (auto& candidate : localeNameCandidates(name))
    if (available(candidate)) return std::move(candidate);
  return std::nullopt;
}

}  // namespace zelk::app
