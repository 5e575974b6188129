/*
 * Turns a text of share links into proxy option mappings, and supplies small text parsers beside
 * it. ConvertsV2Ray first tries the whole text as base64, then walks it line by line and hands
 * each link to the converter for its lower-cased scheme. The converters share one name register
 * and one output list, so link order decides which of several equal names stays plain.
 */
#include "kernel/common/convert/convert.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/schemes.h"

namespace zelk::convert {

// Empty pieces are kept: "a,,b" gives three entries, and empty text gives one empty entry rather
// than an empty list.
structure::List SplitComma(std::string_view text) {
  structure::List out;
  while (true) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool ParseBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True";
}

Result<int64_t> Atoi(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Syntax is judged before range, so twenty nines followed by "x" is a syntax error although its
  // digits overflow. A second sign fails too, since from_chars reads no sign into an unsigned
  // type.
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    return Failf("parsing {:?}: invalid syntax", std::string(text));
  }
  // The negative side reaches one further: magnitude 2^63 is accepted only after "-", and 0 - v
  // then wraps to the lowest int64_t.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || v > limit) {
    return Failf("parsing {:?}: value out of range", std::string(text));
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

Result<std::vector<structure::Map>> ConvertsV2Ray(std::string_view document) {
  std::string decoded;
  if (auto d = tryDecodeBase64(document)) {
    decoded = std::move(*d);
    // The view now points into decoded, which must outlive the loop.
    document = decoded;
  }
  NameRegister names;
  names.reserve(200);
  Mappings out;
  while (!document.empty()) {
    std::string_view line = document;
    if (const auto lf = document.find('\n'); lf != std::string_view::npos) {
      line = document.substr(0, lf);
      document.remove_prefix(lf + 1);
    } else {
      document = {};
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const auto sep = line.find("://");
    if (sep == std::string_view::npos) continue;
    const std::string scheme = Lower(line.substr(0, sep));
    const std::string_view body = line.substr(sep + 3);
    // Only the copy in scheme is lower-cased; converters get the line in its original case.
    if (scheme == "ss") {
      convertSS(names, line, out);
    } else if (scheme == "ssr") {
      convertSSR(names, body, out);
    } else if (scheme == "vmess") {
      convertVMess(names, line, body, out);
    } else if (scheme == "vless") {
      convertVLESS(names, line, out);
    } else if (scheme == "trojan") {
      convertTrojan(names, line, out);
    } else if (scheme == "hysteria") {
      convertHysteria(names, line, out);
    } else if (scheme == "hysteria2" || scheme == "hy2" || scheme == "hysteria2+realm" || scheme == "hy2+realm") {
      convertHysteria2(names, scheme, line, out);
    } else if (scheme == "tuic") {
      convertTUIC(names, line, out);
    } else if (scheme == "anytls") {
      convertAnyTLS(names, line, out);
    } else if (scheme == "mierus") {
      convertMieru(names, line, out);
    } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
               scheme == "socks5h") {
      convertHTTPOrSocks(names, scheme, line, out);
    }
  }
  if (out.empty()) return Fail(Error("convert v2ray subscribe error: format invalid"));
  return out;
}

}  // namespace zelk::convert
