/*
 * Turns loosely written configuration text into plain values and provides string escaping,
 * reversal and hashing. Bandwidth text passes through one strict parser, with bare integers first
 * rewritten as Mbps. Reversal decodes UTF-8 into code points and encodes them again from the back.
 * The hash mixes the text with a seed drawn on first use and then kept for the life of the
 * process, the only state shared between calls; the 8-byte id is that same hash split into bytes.
 */
#include "kernel/common/utils/text.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelk::utils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A whole decimal integer with an optional sign that fits 64 signed bits.
bool ReadInt(std::string_view s, int64_t& out) {
  // from_chars takes a minus sign but not a plus, so the plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.front() == '-' && s.size() == 1)) return false;
  for (size_t i = s.front() == '-' ? 1 : 0; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

// digits, optional blanks, optional K/M/G/T, then "Bps" or "bps"; 0 when it does not match.
uint64_t ParseBandwidth(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return 0;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + i, n, 10);
  if (ec != std::errc() || p != s.data() + i) return 0;  // more digits than 64 bits hold
  while (i < s.size() && IsSpace(s[i])) ++i;
  // Without a prefix letter the multiplier stays 1 and the index does not move, so "9 bps" goes
  // straight on to the unit.
  uint64_t mult = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K':
        mult = 1000ULL, ++i;
        break;
      case 'M':
        mult = 1000000ULL, ++i;
        break;
      case 'G':
        mult = 1000000000ULL, ++i;
        break;
      case 'T':
        mult = 1000000000000ULL, ++i;
        break;
      default:
        break;
    }
  }
  // The whole remainder must equal the unit, so a trailing blank or a longer word gives 0.
  const std::string_view unit = s.substr(i);
  if (unit == "Bps") return n * mult;
  // The multiplication comes before the division, so only the final fraction is lost: "10Kbps" is
  // 10 * 1000 / 8 = 1250, and "9 bps" is 1. The product is unsigned and wraps modulo 2^64.
  if (unit == "bps") return n * mult / 8;
  return 0;
}

// Decodes one code point at s[i]; invalid bytes come back as U+FFFD of length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t cp = 0, min = 0;
  // The length stays 1 until the whole sequence has passed, so after a bad lead or continuation
  // byte the caller moves on one byte and tries again there.
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the sequence length and its top payload bits; min is the smallest code
    // point that needs that length.
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

void EncodeRune(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The default text form of a loosely typed value.
std::string DefaultText(const nlohmann::json& v) {
  // Strings come out without quotes, also inside nested lists and objects, so the text cannot be
  // parsed back: [1,"b"] nested in a list becomes "[1 b]".
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("{}", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("{}", v.get<double>());
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ' ';
        out += DefaultText(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann keeps object keys sorted
        if (!first) out += ' ';
        out += k + ":" + DefaultText(e);
        first = false;
      }
      return out + "]";
    }
    default:
      return "";
  }
}

// Multiplies to 128 bits and folds the upper half onto the lower with XOR, so the high bits of the
// product also affect the result. A zero operand gives zero.
uint64_t Mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t Seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    // Zero marks a seed not yet drawn: an interrupted call leaves it at zero and the loop tries
    // again, as it does in the rare case that zero itself is drawn.
    while (s == 0) {
      if (getrandom(&s, sizeof(s), 0) != static_cast<ssize_t>(sizeof(s))) {
        if (errno == EINTR) continue;
        // No random source: fall back to an address and the clock, still unique per run.
        s = reinterpret_cast<uintptr_t>(&s) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      }
    }
    return s;
  }();
  return seed;
}

constexpr uint64_t kP0 = 0xa0761d6478bd642fULL;
constexpr uint64_t kP1 = 0xe7037ed1a0b428dbULL;
constexpr uint64_t kP2 = 0x8ebc6af09c88c6e3ULL;
constexpr uint64_t kP3 = 0x589965cc75374cc3ULL;

}  // namespace

uint64_t StringToBps(std::string_view text) {
  if (text.empty()) return 0;
  int64_t n = 0;
  // "100" becomes "100 Mbps", or 12500000 bytes per second. "-5" becomes "-5 Mbps", which does not
  // start with a digit and so gives 0.
  if (ReadInt(text, n)) return ParseBandwidth(fmt::format("{} Mbps", n));
  return ParseBandwidth(text);
}

Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (value.is_array()) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& e : value) out.push_back(DefaultText(e));
    return out;
  }
  return Fail(Error("value format error, must be string or array", ErrorKind::kInvalidArgument));
}

std::string EscapeHTMLInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // Working byte by byte is enough for UTF-8, since these ASCII characters do not occur inside a
  // multibyte sequence.
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the c < 0x20 test
  // and be escaped. They are copied unchanged instead.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Reverse(std::string_view text) {
  std::vector<char32_t> runes;
  runes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    runes.push_back(DecodeRune(text, i, len));
    i += len;
  }
  std::string out;
  out.reserve(text.size());
  // Each invalid byte was stored as U+FFFD, which takes three bytes here, so the result can be
  // longer than the input.
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) EncodeRune(*it, out);
  return out;
}

// Values hold only within one process run and must not be stored or compared across runs. The
// length is mixed in at both ends, because "" and a single zero byte produce the same zero tail.
uint64_t MapHash(std::string_view text) {
  const uint64_t seed = Seed();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint64_t h = seed ^ Mix(n ^ kP0, kP1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = 0;
    // memcpy reads the word without requiring the text to be aligned.
    std::memcpy(&w, p + i, 8);
    h = Mix(w ^ kP1 ^ h, seed ^ kP2);
  }
  uint64_t tail = 0;
  // At most seven bytes are left, so the largest shift is 48.
  for (size_t k = 0; i + k < n; ++k) tail |= static_cast<uint64_t>(p[i + k]) << (8 * k);
  h = Mix(tail ^ kP3 ^ h, seed ^ kP0 ^ n);
  return Mix(h ^ kP2, kP1);
}

std::array<uint8_t, 8> GlobalID(std::string_view text) {
  const uint64_t h = MapHash(text);
  std::array<uint8_t, 8> out{};
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace zelk::utils
