// The 22 plain functions of the override language: each computes one value (or, for select
// and for split on null, nothing) from its input and the values of its arguments.
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cwctype>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "kernel/override/eval.h"
#include "kernel/override/limits.h"
#include "kernel/override/quote.h"
#include "kernel/override/utf8.h"

namespace zelk::override {
namespace {

using Args = std::vector<overrideSingle>;

// One row of the arity table. A row with one accepted count leaves the second slot of counts at
// zero, and n keeps that filler from being taken for a real count: has is {1, 0} with n = 1, so
// calling it without arguments is still refused.
struct Arity {
  std::string_view name;
  int counts[2];
  int n;  // how many of counts are used
};

// evalOverrideFunction looks a name up here before callByName dispatches it, so a new function
// needs both a row here and a branch there. A branch without a row is never reached, and a row
// without a branch ends at the last line of callByName.
constexpr Arity kArities[] = {
    {"not", {0}, 1},      {"all", {0}, 1},        {"any", {0}, 1},      {"trim", {0}, 1},     {"upcase", {0}, 1},
    {"downcase", {0}, 1}, {"type", {0}, 1},       {"keys", {0}, 1},     {"sort", {0}, 1},     {"unique", {0}, 1},
    {"length", {0}, 1},   {"reverse", {0}, 1},    {"tonumber", {0}, 1}, {"tostring", {0}, 1}, {"has", {1}, 1},
    {"join", {1}, 1},     {"split", {1}, 1},      {"select", {1}, 1},   {"contains", {1}, 1}, {"sub", {2}, 1},
    {"test", {1, 2}, 2},  {"flatten", {0, 1}, 2},
};

// Lifts a plain value into the result type of the functions and passes an error through, for
// helpers such as replaceAll that have a value whenever they succeed.
Result<overrideSingle> single(Result<Value> v) {
  if (!v) return std::unexpected<Error>(v.error());
  return overrideSingle(std::move(*v));
}

// A text argument, or "name argument N must be a string".
Result<const std::string*> textArg(std::string_view name, const Args& args, std::size_t i) {
  // An argument whose expression gave no result is empty and gets the same message as one of
  // another type. The index is not checked here, so the argument count must have been verified
  // before.
  if (!args[i] || !args[i]->IsString()) return Failf("{} argument {} must be a string", name, i + 1);
  // The pointer borrows from the argument's value, so it may be used only while args is alive and
  // unchanged.
  return &args[i]->AsString();
}

// Compiles the pattern and charges the matching to come: linear in the subject, times the
// program's size in the worst case.
Result<std::unique_ptr<RE2>> compile(const std::string& pattern, std::size_t subject) {
  RE2::Options options;
  // RE2 would otherwise write a bad pattern to its own log; the error goes to the caller instead.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return Failf("invalid regular expression: {}", Errorf("{}", re->error()));
  const auto program = static_cast<std::size_t>(std::max(re->ProgramSize(), 0));
  // The charge has to wait for the compiled program, whose size it needs, but it precedes any
  // matching. Adding 1 to each factor keeps short input from being free: 1000 bytes against a
  // program of size 130 cost (15 + 1) * (2 + 1) = 48.
  if (auto ok = chargeOverride((subject / 64 + 1) * (program / 64 + 1)); !ok) return Fail(ok.error());
  return re;
}

// Only ASCII counts, whatever the C locale says, so a multibyte character ends an unbraced name.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Expands "$1", "${1}", "$name", "${name}" and "$$" of a replacement template.
void expandTemplate(std::string& out, std::string_view tmpl, const RE2& re,
                    const std::vector<re2::StringPiece>& groups) {
  const auto& names = re.NamedCapturingGroups();
  // Finds the text for one reference. An unknown name, an index past the last group and a group
  // that took no part in the match all give empty text, so the reference vanishes from the output
  // and the call does not fail.
  auto groupText = [&](std::string_view name) -> std::string_view {
    int index = -1;
    bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
    // "0" is the whole match, but a longer number with a leading zero is looked up as a name, so
    // "01" is not group 1.
    if (numeric && (name.size() == 1 || name[0] != '0')) {
      // Nine digits always fit an int, which keeps atoi below from overflowing.
      if (name.size() > 9) return {};
      index = std::atoi(std::string(name).c_str());
    } else {
      auto it = names.find(std::string(name));
      if (it != names.end()) index = it->second;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= groups.size()) return {};
    const auto& g = groups[index];
    // RE2 leaves a null pointer for a group that did not take part, such as (b) when "(a)|(b)"
    // matches "a".
    if (g.data() == nullptr) return {};
    return {g.data(), g.size()};
  };
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$' || i + 1 >= tmpl.size()) {
      out += tmpl[i++];
      continue;
    }
    char next = tmpl[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (next == '{') {
      std::size_t close = tmpl.find('}', i + 2);
      std::string_view name = close == std::string_view::npos ? std::string_view() : tmpl.substr(i + 2, close - i - 2);
      // Without a closing brace or a proper name, "${" is literal. Only the dollar is copied here;
      // the next rounds go on from the brace, so a later valid reference is still expanded.
      if (name.empty() || !std::all_of(name.begin(), name.end(), isNameByte)) {
        out += tmpl[i++];
        continue;
      }
      out += groupText(name);
      i = close + 1;
      continue;
    }
    // An unbraced name takes the longest run of name bytes: "$1x" asks for a group called "1x" and
    // normally gives nothing, while "${1}x" gives group 1 followed by x.
    std::size_t end = i + 1;
    while (end < tmpl.size() && isNameByte(tmpl[end])) ++end;
    if (end == i + 1) {
      out += tmpl[i++];
      continue;
    }
    out += groupText(tmpl.substr(i + 1, end - i - 1));
    i = end;
  }
}

// Gives 0 at the end of the text, where replaceAll then steps by one byte to leave its loop.
std::size_t runeWidth(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  std::uint32_t r = 0;
  std::size_t width = 0;
  decodeOverrideUtf8(s, i, r, width);
  return width;
}

// lastEnd marks how much of the input has been copied or replaced, searchPos where the next search
// starts. They part after an empty match, when the search moves past a character that still has to
// be copied.
Result<Value> replaceAll(const std::string& input, const RE2& re, std::string_view tmpl) {
  // Slot 0 holds the whole match and the pattern's own groups start at 1, hence the extra slot.
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  std::size_t searchPos = 0;
  std::size_t lastEnd = 0;
  const re2::StringPiece text(input);
  // The bound includes the end of the text, so that an empty match there counts: replacing x* by
  // "-" turns "abc" into "-a-b-c-".
  while (searchPos <= input.size()) {
    if (!re.Match(text, searchPos, input.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      break;
    }
    // The matched piece points into the buffer of input, so the pointer difference is its byte
    // offset.
    auto start = static_cast<std::size_t>(groups[0].data() - input.data());
    std::size_t end = start + groups[0].size();
    out.append(input, lastEnd, start - lastEnd);
    // An empty match right after the previous match is not replaced.
    if (end > lastEnd || start == 0) expandTemplate(out, tmpl, re, groups);
    // Testing the size inside the loop stops a growing template such as "$0$0" before the whole
    // text has been built.
    if (auto ok = chargeOverrideBytes(out.size()); !ok) return std::unexpected<Error>(ok.error());
    lastEnd = end;
    // Each round must advance, or an empty match would repeat forever; a whole character is
    // skipped so that no search starts inside one. With a* on "baaac", the empty match at 0 moves
    // the search to 1, and the match from 1 to 4 moves it to 4. The empty match at 4 touches the
    // previous one and is passed over, and the one at 5 is replaced, giving "-b-c-".
    std::size_t width = runeWidth(input, searchPos);
    if (searchPos + width > end) {
      searchPos += width;
    } else if (searchPos + 1 > end) {
      ++searchPos;
    } else {
      searchPos = end;
    }
  }
  out.append(input, lastEnd, std::string::npos);
  return Value(std::move(out));
}

// White space as Unicode defines it (the Z categories and the ASCII and Latin-1 controls).
bool isUnicodeSpace(std::uint32_t r) {
  return (r >= 0x09 && r <= 0x0d) || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// Drops the decoder's success flag; trimSpace needs just the code point to test and the width to
// step by.
std::uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t& width) {
  std::uint32_t r = 0;
  decodeOverrideUtf8(s, i, r, width);
  return r;
}

// Simple Unicode case mapping from the C library's UTF-8 locale; ASCII only without it.
std::uint32_t mapCase(std::uint32_t r, bool upper) {
  // Created on first use and kept for the life of the process, so a failure also fixes the ASCII
  // fallback for all later calls. Passing the locale explicitly keeps the result independent of
  // setlocale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) {
    if (upper && r >= 'a' && r <= 'z') return r - 0x20;
    if (!upper && r >= 'A' && r <= 'Z') return r + 0x20;
    return r;
  }
  auto w = static_cast<wint_t>(r);
  return static_cast<std::uint32_t>(upper ? towupper_l(w, utf8) : towlower_l(w, utf8));
}

std::string changeCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 0;
    std::uint32_t r = 0;
    if (!decodeOverrideUtf8(s, i, r, w)) {
      out += s[i];  // an invalid byte stays as it is
    } else {
      appendOverrideUtf8(out, mapCase(r, upper));
    }
    // This step serves invalid bytes too, so the decoder has to report a width of 1 for them: 0
    // would hang the loop and more would drop bytes.
    i += w;
  }
  return out;
}

// Both scans run forward, because the text is decoded from the front. keep follows the end of the
// last character that is not a space: for " a b  " start is 1 and keep ends at 4, which gives "a
// b". Text made only of spaces leaves both at its end and gives an empty string.
std::string trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t w = 0;
    if (!isUnicodeSpace(decodeAt(s, start, w))) break;
    start += w;
  }
  std::size_t end = start;
  std::size_t keep = start;
  while (end < s.size()) {
    std::size_t w = 0;
    bool space = isUnicodeSpace(decodeAt(s, end, w));
    end += w;
    if (!space) keep = end;
  }
  return std::string(s.substr(start, keep - start));
}

// Go-style integer reading: optional sign, no spaces or underscores, must fit 64 bits.
std::optional<std::int64_t> readInteger(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The end check refuses trailing characters: "12a" parses as 12 but stops early. from_chars does
  // not accept a "0x" prefix either, so toNumber removes it first.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    // The negative side reaches one further: "-9223372036854775808" has the magnitude kMax + 1.
    // Negating it as an unsigned number avoids signed overflow.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for most negative values, which bytes above 127 are where char is signed,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decimal or hexadecimal-mantissa reals, inf, infinity and nan; "_" only after a 0x prefix.
std::optional<double> readReal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  bool signed_ = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  std::string word = lower(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") {
    // The infinities may carry a sign, nan may not: "-Infinity" is read and "-nan" is refused.
    if (signed_) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (body.empty()) return std::nullopt;
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string digits;
  if (hex) {
    std::string_view rest = body.substr(2);
    char prev = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '_') {
        // An underscore must sit between two hexadecimal digits or between the prefix and the
        // first digit. "0x_1p0" reads as 1.0 and "0x1__0p0" is refused. It is left out of digits
        // because from_chars would stop at it.
        bool okBefore = i == 0 || std::isxdigit(static_cast<unsigned char>(prev));
        bool okAfter = i + 1 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1]));
        if (!okBefore || !okAfter) return std::nullopt;
      } else {
        digits += c;
      }
      prev = c;
    }
    // from_chars can do without the exponent, this reader cannot. "0x1.8p1" leaves "1.8p1", that
    // is 1.5 times 2, or 3.0, while a hexadecimal integer too large for 64 bits fails here and
    // does not turn into a real.
    if (digits.find_first_of("pP") == std::string::npos) return std::nullopt;
  } else {
    // from_chars would also accept forms such as "nan(1)", so letters other than the exponent's
    // are refused beforehand.
    for (char c : body) {
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
        return std::nullopt;
      }
    }
    digits = std::string(body);
  }
  double d = 0;
  auto fmtKind = hex ? std::chars_format::hex : std::chars_format::general;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d, fmtKind);
  // "1e999" is out of range for a double and is refused here, so it does not become infinity.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (std::isinf(d)) return std::nullopt;
  return negative ? -d : d;
}

// Numbers pass through with their kind unchanged. For text the integer reading goes first, so "12"
// stays an integer, and the real reading takes what is left: "1.5", but also
// "99999999999999999999", which does not fit 64 bits and becomes a float.
Result<overrideSingle> toNumber(const Value& input) {
  if (overrideNumber(input).number) return overrideSingle(input);
  if (!input.IsString()) return Fail(Error("tonumber requires string or number input"));
  const std::string& s = input.AsString();
  auto cannot = [&] { return Failf("cannot convert {} to number", quoteOverrideText(s)); };
  std::optional<std::int64_t> integer;
  if (s.size() >= 2) {
    std::string_view prefix(s.data(), 2);
    if (prefix == "0b" || prefix == "0B") return cannot();
    // The prefix counts only at the very start of the text. "-0x10" is therefore read in base ten,
    // stops at the x, and then lacks the exponent that readReal demands, so it fails.
    if (prefix == "0x" || prefix == "0X") {
      integer = readInteger(std::string_view(s).substr(2), 16);
    } else if (prefix == "0o") {
      integer = readInteger(std::string_view(s).substr(2), 8);
    } else {
      integer = readInteger(s, 10);
    }
  } else {
    integer = readInteger(s, 10);
  }
  if (integer) return overrideSingle(Value(*integer));
  if (auto real = readReal(s)) return overrideSingle(Value(*real));
  return cannot();
}

Result<overrideSingle> sortArray(const Value& input) {
  if (!input.IsList()) {
    return Failf("sort only supports arrays in override-expr, got {}", overrideType(input));
  }
  // At most one element may be a mapping, an array or an other value: then every comparison
  // succeeds, and a merge sort stays stable and in bounds whatever the order's quirks (NaN).
  const List& in = input.AsList();
  int containers = 0;
  for (const Value& v : in) containers += overrideIsScalar(v) ? 0 : 1;
  if (containers > 1) return Fail(Error("sort only supports scalar array values in override-expr"));
  List out = in;
  List scratch(out.size());
  // Merges sorted runs of doubling width: [3, 1, 2] becomes 1 3 2 at width 1 and 1 2 3 at width 2.
  // The bounds are clamped to the size because the last run may be short or have no partner.
  for (std::size_t width = 1; width < out.size(); width *= 2) {
    for (std::size_t lo = 0; lo < out.size(); lo += 2 * width) {
      std::size_t mid = std::min(lo + width, out.size());
      std::size_t hi = std::min(lo + 2 * width, out.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        auto c = compareOverrideSortValues(out[j], out[i]);
        if (!c) return Fail(c.error());
        // The right element goes first only when it is strictly smaller; taking it on a tie would
        // break stability.
        scratch[k++] = *c < 0 ? out[j++] : out[i++];
      }
      while (i < mid) scratch[k++] = out[i++];
      while (j < hi) scratch[k++] = out[j++];
    }
    // After the swap out holds the newest pass. The stale contents of scratch do no harm, since
    // the next pass writes every slot.
    std::swap(out, scratch);
  }
  return overrideSingle(Value(std::move(out)));
}

// Two elements are equal when their keys from overrideUniqueKey are, even across types: [2, 1, 2,
// "2", 1.0] becomes [2, 1]. The first of each group stays, in input order.
Result<overrideSingle> uniqueArray(const Value& input) {
  if (!input.IsList()) return Failf("unique only supports arrays, got {}", overrideType(input));
  std::unordered_set<std::string> seen;
  List out;
  for (const Value& v : input.AsList()) {
    auto key = overrideUniqueKey(v);
    if (!key) return Fail(key.error());
    if (seen.insert(std::move(*key)).second) out.push_back(v);
  }
  return overrideSingle(Value(std::move(out)));
}

Result<overrideSingle> has(const Value& input, const Args& args) {
  if (overrideMapping(input) != nullptr) {
    auto key = textArg("has", args, 0);
    if (!key) return Fail(key.error());
    // Presence counts, not the value, so {a: null} has "a".
    return overrideSingle(Value(input.AsMap().Find(**key) != nullptr));
  }
  if (input.IsList() && args[0] && (args[0]->IsInt() || args[0]->IsUint())) {
    const auto n = static_cast<std::int64_t>(input.AsList().size());
    // Compared as unsigned, because a value above the signed range would turn negative in a cast
    // and be counted from the end.
    if (args[0]->IsUint()) return overrideSingle(Value(args[0]->AsUint() < static_cast<std::uint64_t>(n)));
    std::int64_t i = args[0]->AsInt();
    // Negative indexes count from the end: with two elements -2 becomes 0 and is present, -3
    // becomes -1 and is not.
    std::int64_t j = i < 0 ? i + n : i;
    return overrideSingle(Value(j >= 0 && j < n));
  }
  return overrideSingle(Value(false));
}

// The kind of the input picks the rule. Text needs a text argument, and a mapping or an array
// needs one of its own kind, or the call fails; other inputs are compared with a scalar for
// equality. An argument without a result is reported as !!null.
Result<overrideSingle> containsFn(const Value& input, const Args& args) {
  const Value wanted = args[0] ? *args[0] : Value();
  const bool wantedIsScalar = args[0] && overrideIsScalar(wanted);
  if (input.IsString()) {
    auto text = textArg("contains", args, 0);
    if (!text) return Fail(text.error());
    return overrideSingle(Value(input.AsString().find(**text) != std::string::npos));
  }
  if (overrideMapping(input) != nullptr) {
    if (!args[0] || overrideMapping(wanted) == nullptr) {
      return Failf("{} cannot check contained in !!map", args[0] ? overrideType(wanted) : "!!null");
    }
    auto c = overrideContains(input, wanted);
    if (!c) return Fail(c.error());
    return overrideSingle(Value(*c));
  }
  if (input.IsList()) {
    if (!args[0] || !wanted.IsList()) {
      return Failf("{} cannot check contained in !!seq", args[0] ? overrideType(wanted) : "!!null");
    }
    auto c = overrideContains(input, wanted);
    if (!c) return Fail(c.error());
    return overrideSingle(Value(*c));
  }
  if (wantedIsScalar) {
    // Types are compared before values, so 1 does not contain 1.0, and the mismatch is false, not
    // an error.
    if (overrideType(input) != overrideType(wanted)) return overrideSingle(Value(false));
    auto eq = overrideEqual(input, wanted);
    if (!eq) return Fail(eq.error());
    return overrideSingle(Value(*eq));
  }
  return Failf("{} cannot check contained in {}", args[0] ? overrideType(wanted) : "!!null", overrideType(input));
}

// Text is measured in bytes, so "héllo" has length 6. Numbers and booleans are measured by their
// printed form: -1.5 gives 4 and false gives 5.
Result<overrideSingle> length(const Value& input) {
  if (input.IsNull()) return overrideSingle(Value(std::int64_t{0}));
  if (const Map* m = overrideMapping(input)) return overrideSingle(Value(static_cast<std::int64_t>(m->size())));
  if (input.IsList()) return overrideSingle(Value(static_cast<std::int64_t>(input.AsList().size())));
  if (input.IsString() || input.IsBool() || overrideNumber(input).number) {
    return overrideSingle(Value(static_cast<std::int64_t>(overrideText(input).size())));
  }
  return Failf("length cannot be used with {}", overrideType(input));
}

Result<overrideSingle> keys(const Value& input) {
  List out;
  if (const Map* m = overrideMapping(input)) {
    for (const auto& e : *m) out.push_back(e.first);
    // Sorts by bytes, so the result does not depend on the mapping's own order. The comparison
    // reads each key as a string, so overrideMapping must hand over only maps with string keys.
    std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) { return a.AsString() < b.AsString(); });
  } else if (input.IsList()) {
    for (std::size_t i = 0; i < input.AsList().size(); ++i) out.emplace_back(static_cast<std::int64_t>(i));
  } else {
    return Failf("keys cannot be used with {}", overrideType(input));
  }
  return overrideSingle(Value(std::move(out)));
}

Result<overrideSingle> join(const Value& input, const Args& args) {
  if (!input.IsList()) return Fail(Error("join requires array input"));
  auto sep = textArg("join", args, 0);
  if (!sep) return Fail(sep.error());
  std::string out;
  bool first = true;
  for (const Value& v : input.AsList()) {
    // A flag is used because out may still be empty after the first element: nulls, arrays and
    // mappings add no text but keep their separators, so [null, "a"] joined with "-" gives "-a".
    if (!first) out += **sep;
    first = false;
    if (!v.IsNull() && !v.IsList() && overrideMapping(v) == nullptr) out += overrideText(v);
  }
  if (auto ok = chargeOverrideBytes(out.size()); !ok) return Fail(ok.error());
  return overrideSingle(Value(std::move(out)));
}

// Most branches index args without testing its size, relying on evalOverrideFunction to have
// compared the count with kArities.
Result<overrideSingle> callByName(const std::string& name, const Value& input, const Args& args) {
  if (name == "not") return overrideSingle(Value(!overrideTruthy(input)));
  if (name == "all" || name == "any") {
    if (!input.IsList()) return Failf("{} only supports arrays, got {}", name, overrideType(input));
    const bool any = name == "any";
    // One loop serves both names: any stops at the first true element, all at the first false one.
    // An empty array falls through to !any, so all gives true and any gives false.
    for (const Value& v : input.AsList()) {
      if (overrideTruthy(v) == any) return overrideSingle(Value(any));
    }
    return overrideSingle(Value(!any));
  }
  if (name == "select") {
    if (args[0] && overrideTruthy(*args[0])) return overrideSingle(input);
    return overrideSingle();
  }
  if (name == "has") return has(input, args);
  if (name == "contains") return containsFn(input, args);
  if (name == "trim" || name == "upcase" || name == "downcase") {
    if (!input.IsString()) return Failf("{} requires string input", name);
    if (name == "trim") return overrideSingle(Value(trimSpace(input.AsString())));
    return overrideSingle(Value(changeCase(input.AsString(), name == "upcase")));
  }
  if (name == "test") {
    if (args.size() == 2) {
      auto options = textArg("test", args, 1);
      if (!options) return Fail(options.error());
      const std::string& flags = **options;
      // The flag g is accepted but changes nothing, as one match settles the answer. Options are
      // examined first, so their error comes before one about the input or the pattern.
      if (flags.find_first_not_of('g') != std::string::npos) {
        return Failf("unsupported test options {}", quoteOverrideText(flags));
      }
    }
    if (!input.IsString()) return Fail(Error("test requires string input"));
    auto pattern = textArg("test", args, 0);
    if (!pattern) return Fail(pattern.error());
    auto re = compile(**pattern, input.AsString().size());
    if (!re) return Fail(re.error());
    return overrideSingle(Value(RE2::PartialMatch(input.AsString(), **re)));
  }
  if (name == "sub") {
    if (!input.IsString()) return Fail(Error("sub requires string input"));
    auto pattern = textArg("sub", args, 0);
    if (!pattern) return Fail(pattern.error());
    auto re = compile(**pattern, input.AsString().size());
    if (!re) return Fail(re.error());
    // Examined after the pattern has been compiled, so a bad pattern is reported before a
    // replacement that is not text.
    auto replacement = textArg("sub", args, 1);
    if (!replacement) return Fail(replacement.error());
    return single(replaceAll(input.AsString(), **re, **replacement));
  }
  if (name == "split") {
    if (input.IsNull()) return overrideSingle();
    if (!input.IsString()) return Fail(Error("split requires string input"));
    auto sep = textArg("split", args, 0);
    if (!sep) return Fail(sep.error());
    auto pieces = splitOverrideText(input.AsString(), **sep);
    if (!pieces) return Fail(pieces.error());
    return overrideSingle(Value(std::move(*pieces)));
  }
  if (name == "join") return join(input, args);
  if (name == "type") return overrideSingle(Value(overrideType(input)));
  if (name == "tonumber") return toNumber(input);
  if (name == "tostring") {
    if (input.IsString()) return overrideSingle(input);
    if (overrideIsScalar(input)) {
      if (input.IsFloat()) {
        double d = input.AsFloat();
        if (std::isnan(d)) return overrideSingle(Value(".nan"));
        if (std::isinf(d)) return overrideSingle(Value(d > 0 ? ".inf" : "-.inf"));
      }
      return overrideSingle(Value(overrideText(input)));
    }
    auto yaml = overrideYamlText(input);
    if (!yaml) return Fail(yaml.error());
    // Drops one trailing newline of the YAML text, so [1, 2] becomes "- 1\n- 2".
    if (!yaml->empty() && yaml->back() == '\n') yaml->pop_back();
    return overrideSingle(Value(std::move(*yaml)));
  }
  if (name == "length") return length(input);
  if (name == "keys") return keys(input);
  if (name == "sort") return sortArray(input);
  if (name == "unique") return uniqueArray(input);
  if (name == "flatten") {
    if (!input.IsList()) return Failf("flatten only supports arrays, got {}", overrideType(input));
    // Without an argument the depth of -1 sets no limit: [1, [2, [3]]] becomes [1, 2, 3], while a
    // depth of 1 gives [1, 2, [3]].
    std::int64_t depth = -1;
    if (!args.empty()) {
      const overrideSingle& d = args[0];
      bool ok = d && ((d->IsInt() && d->AsInt() >= 0) || d->IsUint());
      if (!ok) return Fail(Error("flatten depth must be a non-negative integer"));
      // A large unsigned depth is capped before the cast, which would otherwise make it negative.
      depth = d->IsInt() ? d->AsInt()
                         : static_cast<std::int64_t>(
                               std::min<std::uint64_t>(d->AsUint(), std::numeric_limits<std::int64_t>::max()));
    }
    return single(flattenOverrideArray(input, depth));
  }
  if (name == "reverse") {
    if (!input.IsList()) return Failf("reverse only supports arrays, got {}", overrideType(input));
    List out(input.AsList().rbegin(), input.AsList().rend());
    return overrideSingle(Value(std::move(out)));
  }
  return Failf("unsupported function {}", quoteOverrideText(name));
}

}  // namespace

// Evaluates all arguments against the same input before looking at the name or the count, so a
// failing argument is reported first: select(1 % 0) says "cannot modulo by zero". An argument that
// yields nothing still takes its place in args and counts as given.
Result<overrideSingle> evalOverrideFunction(const overrideFunctionExpr& f, const Value& input) {
  Args args;
  args.reserve(f.args.size());
  for (const auto& a : f.args) {
    auto v = evalOverrideSingle(a, input);
    if (!v) return v;
    args.push_back(std::move(*v));
  }
  const Arity* arity = nullptr;
  for (const Arity& a : kArities) {
    if (a.name == f.name) arity = &a;
  }
  if (arity == nullptr) return Failf("unsupported function {}", quoteOverrideText(f.name));
  const int given = static_cast<int>(args.size());
  const int* counts = arity->counts;
  if (std::find(counts, counts + arity->n, given) == counts + arity->n) {
    return Failf("{} expects [{}] arguments, got {}", f.name, fmt::join(counts, counts + arity->n, " "), given);
  }
  return callByName(f.name, input, args);
}

}  // namespace zelk::override
