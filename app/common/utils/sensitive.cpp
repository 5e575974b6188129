#include "app/common/utils/sensitive.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>
#include <vector>

#include "app/common/utils/text.h"

namespace zelk::ui {
namespace {

// A label: a letter or digit, optionally then letters, digits and hyphens ending in a letter
// or digit. A domain: a label and one or more dotted labels.
#define ZELK_LABEL "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
#define ZELK_DOMAIN "(" ZELK_LABEL "(?:\\." ZELK_LABEL ")+)"

const std::regex& UrlPattern() {
  static const std::regex url(R"(https?://[^\s<>")]+)", std::regex::icase);
  return url;
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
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

bool ShouldMaskDomain(const std::string& domain) { return !domain.empty() && domain.find('.') != std::string::npos; }

// The UI logs its enumerations as "Type.value" ("AppLifecycleState.resumed"), which has the
// shape of a host name but names no destination. Such a value is a type in CamelCase (two
// capitals or more) and a lower-case value; a value that is a usual top-level domain, or one
// of two letters (the country domains), still counts as a host ("GitHub.com").
bool IsEnumValue(const std::string& text) {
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

}  // namespace

namespace mask {

bool IsIPv4(std::string_view text) {
  auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    auto v = ParseInt(p);
    if (!v || *v < 0 || *v > 255) return false;
  }
  return true;
}

bool IsPrivateOrLocalIP(std::string_view text) {
  auto parts = Split(text, '.');
  if (parts.size() != 4) return false;
  auto a = ParseInt(parts[0]);
  auto b = ParseInt(parts[1]);
  if (!a || !b) return false;
  return *a == 10 || *a == 127 || (*a == 172 && *b >= 16 && *b <= 31) || (*a == 192 && *b == 168);
}

std::string MaskIP(std::string_view text) {
  auto parts = Split(text, '.');
  if (parts.size() != 4) return "***.***.***.***";
  std::string out(parts[0]);
  out += ".***.***.*";
  if (!parts[3].empty()) out += parts[3].back();
  return out;
}

std::string MaskIPv6(std::string_view text) {
  auto parts = Split(text, ':');
  if (parts.size() < 2) return "****:****:****:****";
  return std::string(parts[0]) + ":****:****:****";
}

std::string MaskDomainLabels(std::string_view text) {
  std::vector<std::string_view> labels;
  for (auto l : Split(text, '.')) {
    if (!l.empty()) labels.push_back(l);
  }
  if (labels.size() < 2) return "****";
  std::string out;
  for (size_t i = 0; i + 1 < labels.size(); ++i) out += "****.";
  out += labels.back();
  return out;
}

std::string MaskHostOrIp(std::string_view host) {
  if (IsIPv4(host)) return IsPrivateOrLocalIP(host) ? std::string(host) : MaskIP(host);
  if (host.find(':') != std::string_view::npos) return MaskIPv6(host);
  return MaskDomainLabels(host);
}

std::pair<std::string, std::optional<std::string>> SplitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close != std::string_view::npos && close >= 2) {
      std::string host(text.substr(1, close - 1));
      if (close + 1 < text.size() && text[close + 1] == ':') return {host, std::string(text.substr(close + 2))};
      return {host, std::nullopt};
    }
  }
  size_t colons = std::count(text.begin(), text.end(), ':');
  if (colons == 1) {
    size_t at = text.rfind(':');
    std::string_view port = text.substr(at + 1);
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) return {std::string(text.substr(0, at)), std::string(port)};
  }
  return {std::string(text), std::nullopt};
}

}  // namespace mask

std::string filterUrls(std::string_view text) {
  if (text.find("http") == std::string_view::npos) return std::string(text);
  return std::regex_replace(std::string(text), UrlPattern(), "****");
}

std::string filterSensitiveDomains(std::string_view input) {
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
      if (!ShouldMaskDomain(domain)) return whole;
      // The first occurrence inside the match is the captured one's or an earlier equal text.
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

std::string maskRemoteTarget(std::string_view target) {
  std::string trimmed = Trim(target);
  if (trimmed.empty()) return trimmed;
  auto [host, port] = mask::SplitHostPort(trimmed);
  if (host.empty()) return trimmed;
  std::string masked = mask::MaskHostOrIp(host);
  if (!port || port->empty()) return masked;
  if (host.find(':') != std::string::npos && !masked.starts_with('[')) return "[" + masked + "]:" + *port;
  return masked + ":" + *port;
}

#undef ZELK_DOMAIN
#undef ZELK_LABEL

}  // namespace zelk::ui
