// The log masking written as regular expressions: its first form, kept as the reference that the
// hand-written matchers of sensitive.cpp are held to (the tests compare both on generated lines,
// the benchmark times both). Not for the application: std::regex backtracks, takes tens of
// microseconds a line and recurses once a character, so a long line can exhaust the stack.
#pragma once

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/utils/sensitive.h"

namespace zelk::ui::regex_form {

// A label: a letter or digit, optionally then letters, digits and hyphens ending in a letter
// or digit. A domain: a label and one or more dotted labels.
#define ZELK_LABEL "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
#define ZELK_DOMAIN "(" ZELK_LABEL "(?:\\." ZELK_LABEL ")+)"

inline const std::regex& UrlPattern() {
  static const std::regex url(R"(https?://[^\s<>")]+)", std::regex::icase);
  return url;
}

// Replaces every match of the pattern by what the function makes of it.
template <class F>
std::string ReplaceEach(const std::string& text, const std::regex& pattern, F replace) {
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += replace(*it);
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

inline bool IsEnumValue(const std::string& text) {
  static const std::regex shape(R"(([A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*)+)\.([a-z][A-Za-z0-9]{2,}))");
  static const std::vector<std::string_view> kDomains = {
      "com",      "net",     "org",   "edu",    "gov",     "mil",       "int",   "info", "biz",   "xyz",     "top",
      "dev",      "app",     "cloud", "site",   "online",  "tech",      "store", "shop", "vip",   "club",    "pro",
      "name",     "mobi",    "asia",  "live",   "link",    "work",      "icu",   "fun",  "space", "website", "today",
      "world",    "news",    "blog",  "global", "local",   "localhost", "lan",   "home", "arpa",  "onion",   "network",
      "services", "systems", "email", "host",   "hosting", "server",    "cdn",   "api"};
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return false;
  std::string value = m[2].str();
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kDomains.begin(), kDomains.end(), value) == kDomains.end();
}

inline std::string filterUrls(std::string_view text) {
  if (text.find("http") == std::string_view::npos) return std::string(text);
  return std::regex_replace(std::string(text), UrlPattern(), "****");
}

inline std::string filterSensitiveDomains(std::string_view input) {
  static const std::regex dns[] = {
      std::regex(R"(\[DNS\]\s+resolve\s+)" ZELK_DOMAIN),
      std::regex(R"(\[DNS\]\s+)" ZELK_DOMAIN R"(\s+-->)"),
      std::regex(R"(\[DNS\]\s+cache\s+hit\s+)" ZELK_DOMAIN),
      std::regex(R"(\[DNS\]\s+resolve\s+)" ZELK_DOMAIN R"(\s+error)"),
  };
  static const std::regex ipv4(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)");
  static const std::regex ipv6(R"(\[([0-9A-Fa-f:]+)\])");
  static const std::regex host(R"(\b(?:)" ZELK_LABEL R"(\.)+[A-Za-z]{2,63}\b)");
  std::string text(input);
  for (const auto& pattern : dns) {
    text = ReplaceEach(text, pattern, [](const std::smatch& m) {
      std::string whole = m[0].str();
      std::string domain = m[1].str();
      size_t at = whole.find(domain);
      return whole.replace(at, domain.size(), "****");
    });
  }
  text = ReplaceEach(text, ipv4, [](const std::smatch& m) {
    std::string ip = m[0].str();
    return mask::IsPrivateOrLocalIP(ip) ? ip : mask::MaskIP(ip);
  });
  text = ReplaceEach(text, ipv6, [](const std::smatch& m) {
    std::string inside = m[1].str();
    if (inside.find(':') == std::string::npos) return m[0].str();
    return "[" + mask::MaskIPv6(inside) + "]";
  });
  text = std::regex_replace(text, UrlPattern(), "****");
  return ReplaceEach(text, host,
                     [](const std::smatch& m) { return IsEnumValue(m[0].str()) ? m[0].str() : std::string("****"); });
}

#undef ZELK_DOMAIN
#undef ZELK_LABEL

}  // namespace zelk::ui::regex_form
