// Small text and hash helpers shared by the configuration and the protocols.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::utils {

// The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Bandwidth text to bytes per second: "100 Mbps", "10KBps", a bare number meaning Mbps.
// 0 when the text does not match (units are upper case; "bps" is bits, "Bps" bytes).
uint64_t StringToBps(std::string_view text);

// A configuration value that may be one text or a list: one text per element in its default
// text form; anything else fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const nlohmann::json& value);

// The text in double quotes with quotes, backslashes and control bytes escaped, as error
// messages show an offending entry.
std::string Quote(std::string_view text);

// JSON text with '<', '>' and '&' written as \u escapes, so that a page that shows it cannot
// read markup in it. Outside strings JSON text holds none of them, so the result is the same
// JSON value.
std::string EscapeHTMLInJSON(std::string_view json);

// The text with its code points in reverse order (invalid UTF-8 bytes become U+FFFD).
std::string Reverse(std::string_view text);

// A fast 64-bit hash of the text under this process's random seed.
uint64_t MapHash(std::string_view text);
// MapHash as 8 bytes, least significant first.
std::array<uint8_t, 8> GlobalID(std::string_view text);

}  // namespace zelk::utils
