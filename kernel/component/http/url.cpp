/*
 * Splits absolute http and https URLs into their parts and writes them back as host and port, as a
 * Host header and as readable text. ParseUrl cuts the text from the outside in: scheme, authority
 * and target first, then user-info and port out of the authority. ResolveReference hands a
 * location that brings its own host to ParseUrl, and otherwise changes the target in a copy of the
 * base.
 */
#include "kernel/component/http/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace zelk::http {
namespace {

uint16_t DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    unsigned v = 0;
    // Two characters must follow the percent sign: for "%4" the size is 2 and i + 2 is 2, so it is
    // refused.
    if (i + 2 >= s.size()) return Failf("invalid URL escape {:?}", s.substr(i));
    auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // The end pointer matters too: for "%0x" from_chars succeeds on the zero and stops at the x.
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) {
      return Failf("invalid URL escape {:?}", s.substr(i, 3));
    }
    out.push_back(static_cast<char>(v));
    i += 2;
  }
  return out;
}

}  // namespace

std::string Url::HostPort() const {
  bool v6 = Host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", Host, Port) : fmt::format("{}:{}", Host, Port);
}

std::string Url::HostHeader() const {
  bool v6 = Host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + Host + "]" : Host;
  if (Port != DefaultPort(Scheme)) h += fmt::format(":{}", Port);
  return h;
}

// The password is shown as "***" and the user name is not encoded again, so the text may not parse
// back to the same Url.
std::string Url::String() const {
  std::string s = Scheme + "://";
  if (HasUser) s += User + (Password.empty() ? "" : ":***") + "@";
  return s + HostHeader() + Target;
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return Failf("parse {:?}: missing protocol scheme", text);
  u.Scheme.assign(text.substr(0, colon));
  std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (u.Scheme != "http" && u.Scheme != "https") {
    return Failf("unsupported protocol scheme {:?}", u.Scheme);
  }
  std::string_view rest = text.substr(colon + 3);
  // A query may follow the host directly: after the scheme, "a.org?x=1#f" gives authority "a.org"
  // and target "?x=1", which becomes "/?x=1" at the end.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? "" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // The last @ ends the user-info, but the first colon splits it: "u:p:q@r@host" has user "u" and
  // password "p:q@r".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.HasUser = true;
    auto sep = info.find(':');
    auto user = PercentDecode(info.substr(0, sep));
    if (!user) return Fail(user.error());
    u.User = *user;
    if (sep != std::string_view::npos) {
      auto pass = PercentDecode(info.substr(sep + 1));
      if (!pass) return Fail(pass.error());
      u.Password = *pass;
    }
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Failf("parse {:?}: missing ']' in host", text);
    u.Host.assign(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Failf("parse {:?}: invalid port", text);
      port = after.substr(1);
    }
  } else {
    auto sep = authority.rfind(':');
    u.Host.assign(authority.substr(0, sep));
    if (sep != std::string_view::npos) port = authority.substr(sep + 1);
  }
  if (u.Host.empty()) return Failf("parse {:?}: empty host", text);
  u.Port = DefaultPort(u.Scheme);
  if (!port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), v);
    // Overflow sets ec, trailing text as in "80x" leaves ptr short of the end, and 0 and 65536
    // fail the range test.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v == 0 || v > 65535) {
      return Failf("parse {:?}: invalid port {:?}", text, port);
    }
    u.Port = static_cast<uint16_t>(v);
  }
  u.Target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return u;
}

Result<Url> ResolveReference(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return ParseUrl(location);
  if (location.starts_with("//")) return ParseUrl(base.Scheme + ":" + std::string(location));
  Url u = base;
  // The base's credentials are not carried over to the new target, even though the host stays the
  // same.
  u.HasUser = false;
  u.User.clear();
  u.Password.clear();
  if (location.starts_with("/")) {
    u.Target.assign(location);
  } else {
    // The query is cut first because it may hold slashes: base "/a/b?x=/y" is reduced to "/a/",
    // and location "c" then gives "/a/c".
    std::string dir = base.Target.substr(0, base.Target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    u.Target = dir + std::string(location);
  }
  return u;
}

}  // namespace zelk::http
