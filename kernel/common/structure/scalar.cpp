/*
 * Converts text to integers, reals and bytes, prints reals, and compares keys without regard to
 * case. Both number parsers check the whole syntax before converting, so malformed text is told
 * apart from a value that does not fit, and their errors quote the input as given. Reals are then
 * converted by the C library under a fixed numeric locale, while integers are accumulated by hand.
 * Key comparison decodes both strings one code point at a time and folds each pair. The only
 * shared state is two locale objects, created on first use and kept.
 */
#include "kernel/common/structure/scalar.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>
#include <wctype.h>

namespace zelk::structure {
namespace {

Error SyntaxError(std::string_view text) { return Errorf("parsing \"{}\": invalid syntax", text); }
Error RangeError(std::string_view text) { return Errorf("parsing \"{}\": value out of range", text); }

// Folds ASCII letters only and ignores the process locale; other bytes pass through.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // Larger than any base in use, so callers reject bad characters and digits too big for the base
  // with one comparison.
  return 99;
}

// The second argument must already be lower case; only the first is folded.
bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// The numeric "C" locale, so that a process locale never changes how "1.5" reads.
locale_t NumericLocale() {
  // May be null if creation fails; ParseRealText then uses the plain strtod and strtof.
  static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Case mappings for keys beyond ASCII; falls back to exact comparison when the locale is missing.
locale_t UnicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

// Moves i past the digits and tells whether there was at least one. HexDigits works the same way.
bool DecimalDigits(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

bool HexDigits(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && DigitValue(s[i]) < 16) ++i;
  return i > start;
}

// Checks the real syntax of the text without its sign.
bool RealSyntax(std::string_view s) {
  std::size_t i = 0;
  // Hexadecimal text must carry a "p" exponent, so "0x1" is refused here although strtod would
  // take it.
  if (s.size() >= 2 && s[0] == '0' && Lower(s[1]) == 'x') {
    i = 2;
    bool mant = HexDigits(s, i);
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The call comes first so that it runs even when mant is already true; swapped, "0x1.8p1"
      // would leave the 8 unread. The decimal branch below depends on the same order.
      mant = HexDigits(s, i) || mant;
    }
    if (!mant || i >= s.size() || Lower(s[i]) != 'p') return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return DecimalDigits(s, i) && i == s.size();
  }
  bool mant = DecimalDigits(s, i);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mant = DecimalDigits(s, i) || mant;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
  if (!mant) return false;
  if (i < s.size() && Lower(s[i]) == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!DecimalDigits(s, i)) return false;
  }
  return i == s.size();
}

// One code point of UTF-8, or the byte itself (marked above the Unicode range) when invalid.
char32_t NextRune(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only code points past
  // U+10FFFF, so they count as invalid.
  int len = (b0 >= 0xC2 && b0 <= 0xDF) ? 2 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0x110000 + b0;
  }
  // The mask keeps the payload bits of the lead byte. For C3 A9 it is 0x1F, giving 3, and the loop
  // makes (3 << 6) | 0x29 = 0xE9.
  char32_t r = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is decoded afresh on
      // the next call.
      ++i;
      return 0x110000 + b0;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Two-byte forms need no check, as a lead byte of at least 0xC2 already gives 0x80 or more.
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0x110000 + b0;
  }
  i += len;
  return r;
}

bool RunesFold(char32_t a, char32_t b) {
  if (a == b) return true;
  // Only pairs that are both ASCII are settled here; a mixed pair such as the Kelvin sign and "k"
  // must reach the locale tables.
  if (a < 0x80 && b < 0x80) return Lower(static_cast<char>(a)) == Lower(static_cast<char>(b));
  // Marked invalid bytes match only themselves, which the first line has already handled.
  if (a > 0x10FFFF || b > 0x10FFFF) return false;
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Both directions are needed: the Kelvin sign meets "k" only in lower case, and the long s meets
  // "s" only in upper case.
  return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::uint64_t> ParseIntText(std::string_view text, int bits, bool is_signed) {
  std::string_view s = text;
  bool negative = false;
  // For unsigned types a sign stays in the text and fails the digit check, so "-1" is a syntax
  // error, not a range error.
  if (is_signed && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefix = false;
  // A lone "0" has no second character and stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    prefix = true;
    switch (Lower(s[1])) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      default:
        base = 8;
        // Only the zero is dropped: "017" leaves "17", which is 15 in base 8, and "0_17" leaves
        // "_17", which the prefix flag allows.
        s.remove_prefix(1);
        break;
    }
  }
  // Validate the whole text first, so that a bad digit is reported as syntax, not range.
  bool digits = false;
  bool after_digit = prefix;  // "_" may follow a prefix
  bool last_underscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!after_digit) return Fail(SyntaxError(text));
      after_digit = false;
      last_underscore = true;
      continue;
    }
    if (DigitValue(c) >= base) return Fail(SyntaxError(text));
    digits = true;
    after_digit = true;
    last_underscore = false;
  }
  if (!digits || last_underscore) return Fail(SyntaxError(text));

  std::uint64_t v = 0;
  for (char c : s) {
    if (c == '_') continue;
    auto d = static_cast<std::uint64_t>(DigitValue(c));
    // Tests before multiplying, since unsigned overflow would wrap silently. In base 10 with d = 5
    // the bound is 1844674407370955161, so 18446744073709551615 passes; with d = 6 it is one less
    // and the same v fails.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<std::uint64_t>(base)) {
      return Fail(RangeError(text));
    }
    v = v * static_cast<std::uint64_t>(base) + d;
  }
  if (!is_signed) {
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
    if (v > max) return Fail(RangeError(text));
    return v;
  }
  std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // magnitude of the most negative value
  // For 8 bits the limit is 128: "-128" passes, while "128" and "-129" fail.
  if (negative ? v > limit : v >= limit) return Fail(RangeError(text));
  // Negation fills all 64 bits whatever the width, so -128 gives 0xFFFFFFFFFFFFFF80.
  return negative ? ~v + 1 : v;
}

Result<double> ParseRealText(std::string_view text, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (EqualsLower(s, "inf") || EqualsLower(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualsLower(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // strtod alone would also accept leading spaces and "nan(1)".
  if (!RealSyntax(s)) return Fail(SyntaxError(text));

  // A string_view need not end in a zero byte, which the C functions require. The copy keeps the
  // sign for them to read.
  std::string buf(text);
  locale_t loc = NumericLocale();
  errno = 0;
  char* end = nullptr;
  double v;
  if (bits == 32) {
    // strtof rounds straight to float; going through double first could round twice.
    v = loc ? strtof_l(buf.c_str(), &end, loc) : std::strtof(buf.c_str(), &end);
  } else {
    v = loc ? strtod_l(buf.c_str(), &end, loc) : std::strtod(buf.c_str(), &end);
  }
  if (end != buf.c_str() + buf.size()) return Fail(SyntaxError(text));
  // ERANGE is also set for tiny values, so only an infinite result is an error: "1e-400" gives 0.
  if (errno == ERANGE && std::isinf(v)) return Fail(RangeError(text));
  return v;
}

std::string FormatReal(double value, int bits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The cast matters for the digit count: 0.1f prints as 1E-01 at 32 bits but as
  // 1.0000000149011612E-01 at 64.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    // Offsets in the errors below count from this stripped copy, not from the caller's text.
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    if (in.size() - i < 4) {
      return Failf("illegal base64 data at input byte {}", in.size());
    }
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding is taken only as the third or fourth character of the last group; elsewhere "="
      // falls through to Base64Digit and fails.
      if (c == '=' && k >= 2 && i + 4 == in.size()) {
        if (k == 2 && in[i + 3] != '=') return Failf("illegal base64 data at input byte {}", i + 3);
        d[k] = 0;
        ++pad;
        continue;
      }
      d[k] = Base64Digit(c);
      if (d[k] < 0 || pad > 0) return Failf("illegal base64 data at input byte {}", i + k);
    }
    // "Zm8=" gives digits 25, 38, 60 and 0, so n is 0x666F00; with one pad only 0x66 and 0x6F are
    // written, "fo".
    std::uint32_t n = (static_cast<std::uint32_t>(d[0]) << 18) | (static_cast<std::uint32_t>(d[1]) << 12) |
                      (static_cast<std::uint32_t>(d[2]) << 6) | static_cast<std::uint32_t>(d[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // The two positions advance separately, because equal letters can differ in length: the Kelvin
    // sign takes three bytes and "k" one.
    if (!RunesFold(NextRune(a, i), NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace zelk::structure
