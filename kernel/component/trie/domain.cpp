/*
 * Checks domain patterns and splits them into lower-cased labels, with the UTF-8 decoding, case
 * mapping and quoting this needs. ValidAndSplitDomainInto looks at both ends of the raw pattern,
 * lowers it into the caller's buffer, cuts that buffer at the dots and then checks the labels;
 * ValidAndSplitDomain wraps it and returns owned copies. Refusals go through InvalidDomainError,
 * which wraps one shared error value that IsInvalidDomain looks for.
 */
#include "kernel/component/trie/domain.h"

#include <clocale>
#include <cwctype>

#include <fmt/format.h>

namespace zelk::trie {
namespace {

// A correctly encoded U+FFFD decodes to this value too, but with length 3, so callers that must
// spot an invalid byte also test for length 1.
constexpr char32_t kBadRune = 0xFFFD;

// One code point starting at i; `len` is its byte length (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Stays 1 on every failing path, so a caller steps over one bad byte and decodes again at the
  // next.
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n = 0;
  char32_t r = 0;
  // C0 and C1 could only start overlong forms and are left out. For C3 A9 the lead byte gives 3
  // and the next one makes (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07;
  } else {
    return kBadRune;
  }
  if (i + n > s.size()) return kBadRune;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kBadRune;
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return kBadRune;
  }
  len = n;
  return r;
}

// The last code point of a non-empty text.
char32_t LastRune(std::string_view s) {
  size_t start = s.size() - 1;
  // A code point has at most three continuation bytes, so the search for its lead byte stops
  // there.
  for (size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  size_t len = 0;
  const char32_t r = DecodeRune(s, start, len);
  // The code point must reach the end of the text: for a space followed by a stray 0x80, the space
  // covers one byte of two and the answer is kBadRune, not a space.
  return start + len == s.size() ? r : kBadRune;
}

// Does not check r, which must be a valid code point; 0xE9 becomes C3 A9.
void EncodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// White space in the Unicode sense (the White_Space property).
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The C library's case tables of the built-in UTF-8 locale cover all of Unicode.
locale_t UnicodeLocale() {
  // Created on first use and kept for the life of the process. When the locale cannot be loaded
  // this is null, and LowerRune then leaves non-ASCII characters unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Maps one code point to one code point, though the encoded length may change.
char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// Go-style %q: double quotes, with escapes for quotes, backslashes and control bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t r = DecodeRune(s, i, len);
    // Invalid bytes are shown as hex escapes, while a genuine U+FFFD is copied through like other
    // printable text.
    if (r == kBadRune && len == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

// Gives messages such as: invalid domain "a.": trailing dot is not allowed. Quoting the pattern
// keeps control bytes out of the message.
Error InvalidDomainError(std::string_view pattern, std::string_view reason) {
  return Error::Wrap(fmt::format("{} {}: {}", ErrInvalidDomain().Message(), Quote(pattern), reason),
                     ErrorKind::kInvalidArgument, ErrInvalidDomain());
}

}  // namespace

const Error& ErrInvalidDomain() {
  static const Error err("invalid domain", ErrorKind::kInvalidArgument);
  return err;
}

bool IsInvalidDomain(const Error& err) {
  if (err == ErrInvalidDomain()) return true;
  // Searches nested causes depth first, so the shared error is found however deeply it is wrapped.
  for (const auto& cause : err.Causes()) {
    if (cause && IsInvalidDomain(*cause)) return true;
  }
  return false;
}

// `text` must not view `out`, whose buffer can move as it grows.
void AppendLowerUnicode(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t r = DecodeRune(text, i, len);
    if (r == kBadRune && len == 1) {
      out += text[i];  // an invalid byte is kept as it is
    } else {
      EncodeRune(LowerRune(r), out);
    }
    i += len;
  }
}

std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  // Only an estimate, as lower-casing may change the byte length.
  out.reserve(text.size());
  AppendLowerUnicode(text, out);
  return out;
}

Result<void> ValidAndSplitDomainInto(std::string_view pattern, std::string& lowered,
                                     std::vector<std::string_view>& labels) {
  // Both outputs are cleared first, so `pattern` must not view `lowered`. After a refusal they may
  // hold partial results and should not be used.
  labels.clear();
  lowered.clear();
  if (pattern.empty()) return Fail(InvalidDomainError(pattern, "domain is empty"));
  if (pattern.back() == '.') return Fail(InvalidDomainError(pattern, "trailing dot is not allowed"));
  size_t len = 0;
  if (IsSpace(DecodeRune(pattern, 0, len))) {
    return Fail(InvalidDomainError(pattern, "leading whitespace is not allowed"));
  }
  if (IsSpace(LastRune(pattern))) {
    return Fail(InvalidDomainError(pattern, "trailing whitespace is not allowed"));
  }
  AppendLowerUnicode(pattern, lowered);
  // The labels view `lowered`, so splitting waits until lowering is finished, and the buffer must
  // not change while the labels are in use.
  const std::string_view text = lowered;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    // ".example.com" gives "", "example" and "com"; the last label runs to the end of the text.
    labels.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 1 && labels[0].empty()) {
    return Fail(InvalidDomainError(pattern, "domain is empty"));
  }
  // Starts at the second label because an empty first one is a valid wildcard. "a..b" is refused
  // with label 2 named, as messages count from 1.
  for (size_t k = 1; k < labels.size(); ++k) {
    if (labels[k].empty()) {
      return Fail(InvalidDomainError(pattern, fmt::format("label {} is empty", k + 1)));
    }
  }
  // "+.example.com" passes, while "a+.com", "a.+.com" and a lone "+" are refused. A "*" may stand
  // at any position, as long as it fills its label.
  for (size_t k = 0; k < labels.size(); ++k) {
    const std::string_view label = labels[k];
    if (label.find('+') != std::string_view::npos) {
      if (label != "+") {
        return Fail(InvalidDomainError(pattern, fmt::format("\"+\" wildcard must occupy the entire label {}", k + 1)));
      }
      if (k != 0) {
        return Fail(InvalidDomainError(pattern, "\"+\" wildcard is only allowed in the first label"));
      }
      if (labels.size() == 1) {
        return Fail(InvalidDomainError(pattern, "\"+\" wildcard must be followed by another label"));
      }
    }
    if (label.find('*') != std::string_view::npos && label != "*") {
      return Fail(InvalidDomainError(pattern, fmt::format("\"*\" wildcard must occupy the entire label {}", k + 1)));
    }
  }
  return {};
}

Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view pattern) {
  std::string lowered;
  std::vector<std::string_view> views;
  if (auto ok = ValidAndSplitDomainInto(pattern, lowered, views); !ok) return Fail(ok.error());
  // Copies the labels, since the views would dangle once `lowered` is destroyed.
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace zelk::trie
