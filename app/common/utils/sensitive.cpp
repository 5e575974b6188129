#include "app/common/utils/sensitive.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "app/common/utils/text.h"

namespace zelk::ui {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsLetter(char c) { return IsUpper(c) || IsLower(c); }
bool IsAlnum(char c) { return IsLetter(c) || IsDigit(c); }
// A word character for the word boundaries below: ASCII letters, digits and '_'. The bytes of
// UTF-8 sequences are no word characters, so a name right after Chinese text still starts one.
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }
bool IsLabelChar(char c) { return IsAlnum(c) || c == '-'; }
bool IsHexOrColon(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':'; }
// What may follow "http://" in an address: anything but blanks, '<', '>', '"' and ')'.
bool IsUrlChar(char c) { return !IsAsciiSpace(c) && c != '<' && c != '>' && c != '"' && c != ')'; }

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

bool StartsWithAt(std::string_view text, size_t at, std::string_view word) {
  return text.substr(std::min(at, text.size())).starts_with(word);
}

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

size_t BlanksEnd(std::string_view text, size_t at) {
  while (at < text.size() && IsAsciiSpace(text[at])) ++at;
  return at;
}

size_t LabelRunEnd(std::string_view text, size_t at) {
  while (at < text.size() && IsLabelChar(text[at])) ++at;
  return at;
}

// The run of label characters at `at` is a whole label followed by a dot: it starts and ends with
// a letter or digit.
bool IsLabelBeforeDot(std::string_view text, size_t at, size_t runEnd) {
  return runEnd > at && IsAlnum(text[at]) && IsAlnum(text[runEnd - 1]) && runEnd < text.size() && text[runEnd] == '.';
}

// Labels joined by dots, two or more, and nothing else.
bool IsDomainName(std::string_view text) {
  size_t labels = 0, at = 0;
  for (;;) {
    const size_t end = LabelRunEnd(text, at);
    if (end == at || !IsAlnum(text[at]) || !IsAlnum(text[end - 1])) return false;
    ++labels;
    if (end == text.size()) return labels >= 2;
    if (text[end] != '.') return false;
    at = end + 1;
  }
}

// The end of the longest domain name at `at` (labels joined by dots, two or more), or npos. A
// label ends at its last letter or digit, so "a.b--" gives "a.b"; a dot that no label follows
// ends the name before it.
size_t LongestDomainEnd(std::string_view text, size_t at) {
  size_t runEnd = LabelRunEnd(text, at);
  if (!IsLabelBeforeDot(text, at, runEnd)) return npos;
  size_t end = npos;
  for (size_t label = runEnd + 1; label < text.size() && IsAlnum(text[label]); label = runEnd + 1) {
    runEnd = LabelRunEnd(text, label);
    end = runEnd;
    while (!IsAlnum(text[end - 1])) --end;
    if (end != runEnd || runEnd == text.size() || text[runEnd] != '.') break;
  }
  return end;
}

// Collects the replacements of one pass over a text and copies only when there is one.
class Rewrite {
 public:
  explicit Rewrite(const std::string& text) : text_(text) {}
  // [from, to) becomes `with`; calls come in the order of the text.
  void Replace(size_t from, size_t to, std::string_view with) {
    if (!changed_) out_.reserve(text_.size());
    out_.append(text_, kept_, from - kept_);
    out_.append(with);
    kept_ = to;
    changed_ = true;
  }
  void Into(std::string& text) && {
    if (!changed_) return;
    out_.append(text_, kept_);
    text = std::move(out_);
  }

 private:
  const std::string& text_;
  std::string out_;
  size_t kept_ = 0;
  bool changed_ = false;
};

// The name a DNS line reports: "[DNS] resolve NAME", "[DNS] cache hit NAME" and
// "[DNS] NAME -->", with blanks of any length between the words.
void MaskDnsNames(std::string& text) {
  static constexpr std::string_view kTag = "[DNS]";
  size_t at = text.find(kTag);
  if (at == npos) return;
  const std::string_view t = text;
  Rewrite rewrite(text);
  for (; at != npos; at = t.find(kTag, at)) {
    const size_t afterTag = at + kTag.size();
    const size_t word = BlanksEnd(t, afterTag);
    if (word == afterTag) {
      at = afterTag;
      continue;
    }
    size_t name = npos;
    if (StartsWithAt(t, word, "resolve")) {
      name = word + 7;
    } else if (StartsWithAt(t, word, "cache")) {
      const size_t hit = BlanksEnd(t, word + 5);
      if (hit > word + 5 && StartsWithAt(t, hit, "hit")) name = hit + 3;
    }
    size_t from = npos, to = npos;
    if (name != npos && BlanksEnd(t, name) > name) {
      from = BlanksEnd(t, name);
      to = LongestDomainEnd(t, from);
    }
    if (to == npos) {
      // "NAME -->": the name is all that stands between the blanks.
      from = word;
      to = word;
      while (to < t.size() && (IsLabelChar(t[to]) || t[to] == '.')) ++to;
      const size_t arrow = BlanksEnd(t, to);
      if (arrow == to || !StartsWithAt(t, arrow, "-->") || !IsDomainName(t.substr(from, to - from))) to = npos;
    }
    if (to == npos) {
      at = afterTag;
      continue;
    }
    rewrite.Replace(from, to, "****");
    at = to;
  }
  std::move(rewrite).Into(text);
}

// The end of a dotted quad at `at` (four runs of one to three digits, no word character after
// it), or npos.
size_t DottedQuadEnd(std::string_view text, size_t at) {
  for (int part = 0; part < 4; ++part) {
    const size_t start = at;
    while (at < text.size() && IsDigit(text[at])) ++at;
    if (at == start || at - start > 3) return npos;
    if (part < 3) {
      if (at == text.size() || text[at] != '.') return npos;
      ++at;
    }
  }
  return at < text.size() && IsWord(text[at]) ? npos : at;
}

void MaskPublicIPv4(std::string& text) {
  if (text.find('.') == npos) return;
  const std::string_view t = text;
  Rewrite rewrite(text);
  for (size_t at = 0; at < t.size();) {
    if (!IsDigit(t[at]) || (at > 0 && IsWord(t[at - 1]))) {
      ++at;
      continue;
    }
    const size_t end = DottedQuadEnd(t, at);
    if (end == npos) {
      while (at < t.size() && IsDigit(t[at])) ++at;  // no later digit of the run starts a word
      continue;
    }
    const std::string_view ip = t.substr(at, end - at);
    if (!mask::IsPrivateOrLocalIP(ip)) rewrite.Replace(at, end, mask::MaskIP(ip));
    at = end;
  }
  std::move(rewrite).Into(text);
}

// "[hex:digits]" with at least one colon.
void MaskBracketedIPv6(std::string& text) {
  size_t at = text.find('[');
  if (at == npos) return;
  const std::string_view t = text;
  Rewrite rewrite(text);
  while (at != npos) {
    size_t end = at + 1;
    bool colon = false;
    for (; end < t.size() && IsHexOrColon(t[end]); ++end) colon = colon || t[end] == ':';
    if (end > at + 1 && end < t.size() && t[end] == ']') {
      if (colon) rewrite.Replace(at, end + 1, "[" + mask::MaskIPv6(t.substr(at + 1, end - at - 1)) + "]");
      ++end;
    }
    at = t.find('[', end);
  }
  std::move(rewrite).Into(text);
}

// "http://" or "https://" in any letter case and what follows it up to a blank, '<', '>', '"'
// or ')'.
void MaskUrls(std::string& text) {
  size_t colon = text.find("://");
  if (colon == npos) return;
  const std::string_view t = text;
  Rewrite rewrite(text);
  for (; colon != npos; colon = t.find("://", colon)) {
    size_t start = npos;
    if (colon >= 4 && EqualsIgnoringCase(t.substr(colon - 4, 4), "http")) {
      start = colon - 4;
    } else if (colon >= 5 && EqualsIgnoringCase(t.substr(colon - 5, 5), "https")) {
      start = colon - 5;
    }
    size_t end = colon + 3;
    if (start != npos) {
      while (end < t.size() && IsUrlChar(t[end])) ++end;
    }
    if (end == colon + 3) {  // no "http", or nothing after the slashes
      ++colon;
      continue;
    }
    rewrite.Replace(start, end, "****");
    colon = end;
  }
  std::move(rewrite).Into(text);
}

// The end of a top-level label at `at`: 2 to 63 letters and no word character after them.
size_t TopLevelEnd(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && IsLetter(text[end]) && end - at < 64) ++end;
  const size_t letters = end - at;
  if (letters < 2 || letters > 63 || (end < text.size() && IsWord(text[end]))) return npos;
  return end;
}

// The UI logs its enumerations as "Type.value" ("AppLifecycleState.resumed"), which has the
// shape of a host name but names no destination. Such a value is a type in CamelCase (two
// capitals or more) and a lower-case value; a value that is a usual top-level domain, or one
// of two letters (the country domains), still counts as a host ("GitHub.com").
bool IsEnumValue(std::string_view text) {
  static constexpr std::string_view kDomains[] = {
      "com",      "net",     "org",   "edu",    "gov",     "mil",       "int",   "info", "biz",   "xyz",     "top",
      "dev",      "app",     "cloud", "site",   "online",  "tech",      "store", "shop", "vip",   "club",    "pro",
      "name",     "mobi",    "asia",  "live",   "link",    "work",      "icu",   "fun",  "space", "website", "today",
      "world",    "news",    "blog",  "global", "local",   "localhost", "lan",   "home", "arpa",  "onion",   "network",
      "services", "systems", "email", "host",   "hosting", "server",    "cdn",   "api"};
  const size_t dot = text.find('.');
  if (dot == npos) return false;
  const std::string_view type = text.substr(0, dot), value = text.substr(dot + 1);
  // The type: a capital, a lower-case letter or digit, and a capital somewhere after them.
  if (type.size() < 3 || !IsUpper(type[0]) || !(IsLower(type[1]) || IsDigit(type[1]))) return false;
  bool capital = false;
  for (char c : type.substr(2)) {
    if (!IsAlnum(c)) return false;
    capital = capital || IsUpper(c);
  }
  if (!capital) return false;
  // The value: a lower-case letter and two or more letters or digits.
  if (value.size() < 3 || !IsLower(value[0]) || !std::all_of(value.begin(), value.end(), IsAlnum)) return false;
  return std::ranges::none_of(kDomains, [&](std::string_view d) { return EqualsIgnoringCase(value, d); });
}

// Host names: labels each followed by a dot, then a top-level label of letters, starting after
// a character that is no word character. Of the ways the labels could end, the name takes the
// longest one.
void MaskHostNames(std::string& text) {
  if (text.find('.') == npos) return;
  const std::string_view t = text;
  Rewrite rewrite(text);
  for (size_t at = 0; at < t.size();) {
    if (!IsAlnum(t[at]) || (at > 0 && IsWord(t[at - 1]))) {
      ++at;
      continue;
    }
    // A name starting later in this run of label characters (after a hyphen) ends its first
    // label at the same place, so it fails or succeeds alike: the run is decided once.
    const size_t runEnd = LabelRunEnd(t, at);
    if (!IsLabelBeforeDot(t, at, runEnd)) {
      at = runEnd;
      continue;
    }
    size_t end = npos;
    size_t label = runEnd + 1;
    for (;;) {
      if (const size_t top = TopLevelEnd(t, label); top != npos) end = top;
      const size_t next = LabelRunEnd(t, label);
      if (!IsLabelBeforeDot(t, label, next)) break;
      label = next + 1;
    }
    if (end == npos) {
      // No name starts before the last label either: each would follow the same labels.
      at = label;
      continue;
    }
    if (!IsEnumValue(t.substr(at, end - at))) rewrite.Replace(at, end, "****");
    at = end;
  }
  std::move(rewrite).Into(text);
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
  std::string out(text);
  if (text.find("http") != std::string_view::npos) MaskUrls(out);
  return out;
}

std::string filterSensitiveDomains(std::string_view input) {
  // The passes in this order: a DNS line's name, then addresses, then what still looks like a
  // host name. Each pass reads the text the one before left.
  std::string text(input);
  MaskDnsNames(text);
  MaskPublicIPv4(text);
  MaskBracketedIPv6(text);
  MaskUrls(text);
  MaskHostNames(text);
  return text;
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

}  // namespace zelk::ui
