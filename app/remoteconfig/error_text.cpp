#include "app/remoteconfig/error_text.h"

#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

using ui::IsAsciiSpace;
bool IsWord(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHostChar(char c) { return IsWord(c) || c == '.' || c == '-'; }

// Removes "http://" or "https://" and what follows up to a blank or a sentence mark.
std::string WithoutUrls(std::string_view s) {
  static constexpr std::string_view kStops[] = {"，", "。", "；", ";"};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t scheme = s.substr(i).starts_with("http://") ? 7 : s.substr(i).starts_with("https://") ? 8 : 0;
    size_t j = i + scheme;
    auto stops = [&](size_t at) {
      if (IsAsciiSpace(s[at])) return true;
      for (auto stop : kStops) {
        if (s.substr(at).starts_with(stop)) return true;
      }
      return false;
    };
    if (scheme == 0 || j >= s.size() || stops(j)) {
      out.push_back(s[i++]);
      continue;
    }
    while (j < s.size() && !stops(j)) ++j;
    i = j;
  }
  return out;
}

// The end of a host-name match that starts at i ("name.tld" with an optional "/path"), or
// none. The name part takes as much as it can and gives back up to the last dot that is
// followed by two letters.
size_t HostMatchEnd(std::string_view s, size_t i) {
  size_t run = i;
  while (run < s.size() && IsHostChar(s[run])) ++run;
  // Goes back from the end of the run and keeps at least one character before the dot. For
  // "api.example.com" the dot at 11 has three letters after it, so the match ends at 15; in "1.2"
  // a digit follows the dot, so there is none. A match is at least four bytes long, which leaves 0
  // free to mean none.
  for (size_t dot = run; dot-- > i + 1;) {
    if (s[dot] != '.') continue;
    size_t end = dot + 1;
    while (end < s.size() && IsLetter(s[end])) ++end;
    if (end - dot - 1 < 2) continue;
    if (end < s.size() && s[end] == '/') {
      while (end < s.size() && !IsAsciiSpace(s[end])) ++end;
    }
    return end;
  }
  return 0;
}

std::string WithoutHostNames(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A match may start only where a word begins or ends, so a name refused at its first letter is
    // not tried again from each letter inside it.
    bool boundary = IsHostChar(s[i]) && (IsWord(s[i]) != (i > 0 && IsWord(s[i - 1])));
    if (boundary) {
      if (size_t end = HostMatchEnd(s, i)) {
        i = end;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Each separator (→, :, ：) with the blanks around it becomes one blank; then runs of blanks.
std::string Respaced(std::string_view s) {
  static constexpr std::string_view kSeparators[] = {"→", ":", "："};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && IsAsciiSpace(s[j])) ++j;
    size_t sep = 0;
    for (auto m : kSeparators) {
      // No separator is the beginning of another, so at most one of them matches.
      if (s.substr(j).starts_with(m)) sep = m.size();
    }
    if (sep) {
      j += sep;
      while (j < s.size() && IsAsciiSpace(s[j])) ++j;
      out.push_back(' ');
      i = j;
      continue;
    }
    // No separator follows, so the blanks are copied as they are together with the character that
    // ended them.
    out.append(s.substr(i, j - i));
    if (j < s.size()) out.push_back(s[j]);
    i = j + 1;
  }
  // Needed because neighbouring separators each leave a blank: "lookup:  → refused" becomes
  // "lookup", two blanks and "refused" above, and one blank here. A lone tab stays a tab.
  std::string collapsed;
  for (size_t k = 0; k < out.size();) {
    if (IsAsciiSpace(out[k]) && k + 1 < out.size() && IsAsciiSpace(out[k + 1])) {
      while (k < out.size() && IsAsciiSpace(out[k])) ++k;
      collapsed.push_back(' ');
      continue;
    }
    collapsed.push_back(out[k++]);
  }
  return collapsed;
}

}  // namespace

std::string sanitizeUserFacingError(std::string_view text) {
  static const std::string kUnknown = "未知错误";
  std::string t = ui::Trim(text);
  if (t.empty()) return kUnknown;
  t = ui::Trim(Respaced(WithoutHostNames(WithoutUrls(t))));
  return t.empty() ? kUnknown : t;
}

std::string httpErrorMessage(const HttpException& e) {
  using K = HttpException::Kind;
  switch (e.kind()) {
    case K::connectionTimeout:
    case K::sendTimeout:
    case K::receiveTimeout:
      return "连接超时";
    case K::badCertificate:
      return "证书校验失败";
    case K::badResponse:
      return e.statusCode() ? "HTTP " + std::to_string(*e.statusCode()) : "HTTP 错误";
    case K::cancel:
      return "请求已取消";
    case K::connectionError:
      return "无法连接";
    case K::unknown:
      break;
  }
  // Reached only for the unknown kind. Without a message the kind's name is the text, so the user
  // does not see an empty one.
  return sanitizeUserFacingError(e.message().empty() ? std::string(HttpException::KindName(e.kind())) : e.message());
}

std::string userFacingFailureText(const ui::Error& e) {
  if (const auto* http = e.As<HttpException>()) return httpErrorMessage(*http);
  return sanitizeUserFacingError(e.Message());
}

}  // namespace zelk::app
