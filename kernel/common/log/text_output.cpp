/*
 * Turns a level, a time and a message into one finished output line, either as key=value text or
 * in a coloured form for terminals. The plain form sends each value through QuoteValue, which
 * leaves simple words alone and otherwise quotes and escapes them, so that a message cannot break
 * the line. The coloured form writes the message as it is and pads it to a fixed width. Nothing
 * here writes output or keeps state; a caller picks the form with ColorsWanted and passes in the
 * text from Timestamp.
 */
#include "kernel/common/log/text_output.h"

#include <ctime>

#include <fmt/format.h>

namespace zelk::log::text {

namespace {

// ASCII only, whatever the locale; a blank, a colon, an equals sign or a byte from 0x80 up forces
// quotes.
bool BareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '^' || c == '+' || c == '_';
}

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when invalid.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 gives 0, below 0x80), surrogates, and values past the Unicode
  // range, which a lead byte of F5 to F7 can still produce.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    // An invalid byte counts as one character and moves on by one, so the loop always ends.
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

std::string_view UpperShort(OutLevel level) {
  switch (level) {
    case OutLevel::Debug:
      return "DEBU";
    case OutLevel::Info:
      return "INFO";
    case OutLevel::Warning:
      return "WARN";
    case OutLevel::Error:
      return "ERRO";
    case OutLevel::Fatal:
      return "FATA";
  }
  return "UNKN";
}

int Color(OutLevel level) {
  switch (level) {
    case OutLevel::Debug:
      return 37;  // gray
    case OutLevel::Info:
      return 36;  // blue
    case OutLevel::Warning:
      return 33;
    case OutLevel::Error:
    case OutLevel::Fatal:
      return 31;
  }
  return 0;
}

}  // namespace

std::string_view LevelWord(OutLevel level) {
  switch (level) {
    case OutLevel::Debug:
      return "debug";
    case OutLevel::Info:
      return "info";
    case OutLevel::Warning:
      return "warning";
    case OutLevel::Error:
      return "error";
    case OutLevel::Fatal:
      return "fatal";
  }
  return "unknown";
}

std::string Timestamp(std::chrono::system_clock::time_point t, long utc_offset_seconds) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  // The cast to seconds truncates toward zero. For -1.5 s it gives -1 and -500,000,000 ns, which
  // becomes -2 and 500,000,000.
  if (nanos < 0) {  // before 1970: keep the fraction positive
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  // Adding the offset first makes the UTC conversion yield local wall-clock fields without
  // consulting the time zone again.
  const std::time_t local = static_cast<std::time_t>(secs.count() + utc_offset_seconds);
  std::tm tm{};
  gmtime_r(&local, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  if (utc_offset_seconds == 0) {
    out += 'Z';
  } else {
    // Works on the absolute value so that no part is negative: -12600 gives 3 and 210 % 60 = 30,
    // printed as -03:30.
    const long off = utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds;
    out += fmt::format("{}{:02}:{:02}", utc_offset_seconds < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The offset belongs to the moment t, so daylight saving time is taken as it applied then.
  return Timestamp(t, tm.tm_gmtoff);
}

std::string QuoteValue(std::string_view value) {
  bool bare = true;
  for (char c : value) {
    if (!BareChar(static_cast<unsigned char>(c))) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(value);

  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const size_t len = DecodeUtf8(value, i, cp);
    if (len == 0) {
      // Invalid input is shown byte by byte, and decoding resumes at the next byte, so valid text
      // after it stays readable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        // Control characters without a short escape, ESC among them, so a message cannot send
        // terminal sequences in the plain form.
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(value.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatLine(OutLevel level, std::string_view timestamp, std::string_view message, bool colored) {
  if (!colored) {
    return fmt::format("time={} level={} msg={}\n", QuoteValue(timestamp), QuoteValue(LevelWord(level)),
                       QuoteValue(message));
  }
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const size_t width = CodePoints(message);
  // Ten characters get 34 blanks. The comparison also guards the unsigned subtraction, which would
  // wrap for a width above 44.
  const std::string pad = width < 44 ? std::string(44 - width, ' ') : std::string();
  return fmt::format("\x1b[{}m{}\x1b[0m[{}] {}{}\n", Color(level), UpperShort(level), timestamp, message, pad);
}

// CLICOLOR_FORCE decides before anything else, in both directions; CLICOLOR can only switch
// colours off, and the terminal check comes last.
bool ColorsWanted(bool is_terminal, const char* clicolor_force, const char* clicolor) {
  if (clicolor_force != nullptr && std::string_view(clicolor_force) != "0") return true;
  if (clicolor_force != nullptr) return false;  // CLICOLOR_FORCE=0
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  return is_terminal;
}

}  // namespace zelk::log::text
