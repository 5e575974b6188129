#include "app/l10n/message_format.h"

#include <charconv>

#include <fmt/format.h>

#include "app/l10n/plural.h"

namespace zelk::app {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// One pass over a pattern. Each Parse* step appends to `out` and reports whether the
// pattern was well formed; `number` is the text of the plural argument inside its forms.
class Formatter {
 public:
  Formatter(std::string_view pattern, std::span<const MessageArg> args, std::string_view language)
      : p_(pattern), args_(args), language_(language) {}

  std::optional<std::string> Run() {
    std::string out;
    if (!ParseText(out, std::nullopt) || pos_ != p_.size()) return std::nullopt;
    return out;
  }

 private:
  // Literal text up to the end, or up to the "}" that closes the enclosing form.
  bool ParseText(std::string& out, const std::optional<std::string>& number) {
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      if (c == '}') return number.has_value();  // only a plural form may end here
      if (c == '{') {
        ++pos_;
        if (!ParseArgument(out)) return false;
      } else if (c == '#' && number) {
        out += *number;
        ++pos_;
      } else {
        out += c;
        ++pos_;
      }
    }
    return !number.has_value();
  }

  // After "{": "N}" or "N, plural, selector {form} ...}".
  bool ParseArgument(std::string& out) {
    SkipSpaces();
    size_t index = 0;
    auto [end, ec] = std::from_chars(p_.data() + pos_, p_.data() + p_.size(), index);
    if (ec != std::errc() || index >= args_.size()) return false;
    pos_ = static_cast<size_t>(end - p_.data());
    SkipSpaces();
    if (Eat('}')) {
      out += messageArgText(args_[index]);
      return true;
    }
    if (!Eat(',')) return false;
    SkipSpaces();
    if (Word() != "plural") return false;
    SkipSpaces();
    if (!Eat(',')) return false;
    return ParsePlural(out, messageArgText(args_[index]));
  }

  // The forms of a plural argument, then its closing "}". The exact selector "=N" wins over
  // the category of the language's rule, which wins over "other".
  bool ParsePlural(std::string& out, const std::string& number) {
    const PluralCategory category = pluralCategory(language_, number);
    std::optional<std::string> exact, byCategory, other;
    for (;;) {
      SkipSpaces();
      if (Eat('}')) break;
      std::string_view selector = Word();
      if (selector.empty()) return false;
      SkipSpaces();
      if (!Eat('{')) return false;
      std::string form;
      if (!ParseText(form, number) || !Eat('}')) return false;
      if (selector.front() == '=') {
        if (!exact && SameNumber(selector.substr(1), number)) exact = std::move(form);
      } else if (auto named = pluralCategoryFromName(selector)) {
        if (*named == PluralCategory::other) other = form;
        if (*named == category && !byCategory) byCategory = std::move(form);
      } else {
        return false;
      }
    }
    const std::optional<std::string>& chosen = exact ? exact : byCategory ? byCategory : other;
    if (!chosen) return false;
    out += *chosen;
    return true;
  }

  static bool SameNumber(std::string_view a, std::string_view b) {
    double x = 0, y = 0;
    auto ra = std::from_chars(a.data(), a.data() + a.size(), x);
    auto rb = std::from_chars(b.data(), b.data() + b.size(), y);
    return ra.ec == std::errc() && rb.ec == std::errc() && ra.ptr == a.data() + a.size() &&
           rb.ptr == b.data() + b.size() && x == y;
  }

  std::string_view Word() {
    size_t start = pos_;
    while (pos_ < p_.size() && !IsSpace(p_[pos_]) && p_[pos_] != '{' && p_[pos_] != '}' && p_[pos_] != ',') ++pos_;
    return p_.substr(start, pos_ - start);
  }
  void SkipSpaces() {
    while (pos_ < p_.size() && IsSpace(p_[pos_])) ++pos_;
  }
  bool Eat(char c) {
    if (pos_ >= p_.size() || p_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  std::string_view p_;
  std::span<const MessageArg> args_;
  std::string_view language_;
  size_t pos_ = 0;
};

}  // namespace

std::string messageArgText(const MessageArg& arg) {
  if (auto* i = std::get_if<int64_t>(&arg)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&arg)) return fmt::format("{}", *d);
  return std::get<std::string>(arg);
}

std::optional<std::string> formatMessage(std::string_view pattern, std::span<const MessageArg> args,
                                         std::string_view language) {
  return Formatter(pattern, args, language).Run();
}

}  // namespace zelk::app
