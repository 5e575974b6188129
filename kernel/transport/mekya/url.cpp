/*
 * Takes a URL text apart by hand and puts it together again. Parse cuts the text into raw parts,
 * and both entry points go through it, so they agree on what counts as the host. normalizeURL then
 * applies the client's rules and rejoins the parts with Join, while SplitURL only copies them into
 * the request's form. Nothing is percent-decoded, and a port stays inside the host string.
 */
#include "kernel/transport/mekya/url.h"

#include <cctype>

#include <fmt/format.h>

#include "kernel/common/utils/text.h"

namespace zelk::mekya {
namespace {

struct RawURL {
  std::string scheme, host, path, query, fragment;
  bool authority = false;  // "//" was there
};

// A scheme is a letter followed by letters, digits, "+", "-" or "."; anything else before
// the first ":" means there is no scheme.
std::string_view SchemeOf(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return s.substr(0, i);
    return {};
  }
  return {};
}

Result<RawURL> Parse(std::string_view text) {
  // The bytes are read as unsigned, so those from 0x80 up pass instead of comparing as negative
  // numbers.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return Fail(Error(fmt::format("parse {}: invalid control character in URL", utils::Quote(text))));
  RawURL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  auto scheme = SchemeOf(rest);
  if (!scheme.empty()) {
    u.scheme = scheme;
    // Lower case lets "HTTPS" match in normalizeURL; the host keeps its case.
    for (char& c : u.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    rest.remove_prefix(scheme.size() + 1);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.authority = true;
    auto slash = rest.find('/');
    u.host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (u.host.find_first_of(" <>\"{}|\\^`") != std::string::npos)
      return Fail(Error(fmt::format("parse {}: invalid character in host name", utils::Quote(text))));
  } else if (u.scheme.empty()) {
    auto slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos)
      return Fail(Error(fmt::format("parse {}: first path segment in URL cannot contain colon", utils::Quote(text))));
  }
  u.path = rest;
  return u;
}

std::string Join(const RawURL& u) {
  std::string out = u.scheme + ":";
  if (u.authority || !u.host.empty()) out += "//" + u.host;
  if (!u.path.empty() && u.path.front() != '/' && !u.host.empty()) out += "/";
  out += u.path;
  if (!u.query.empty()) out += "?" + u.query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

Result<std::string> normalizeURL(std::string_view text) {
  if (text.empty()) return Fail(Error("mekya: empty url"));
  auto u = Parse(text);
  if (!u) return Fail(std::move(u.error()));
  if (u->scheme.empty()) u->scheme = "https";
  if (u->scheme != "https")
    return Fail(Error(fmt::format("mekya: unsupported url scheme {}", utils::Quote(u->scheme))));
  if (u->host.empty()) return Fail(Error("mekya: empty url host"));
  return Join(*u);
}

// Checks neither scheme nor host, so the text should have passed normalizeURL. The fragment is
// dropped, as it is not part of an HTTP request.
Result<xhttp::URL> SplitURL(std::string_view text) {
  auto u = Parse(text);
  if (!u) return Fail(std::move(u.error()));
  xhttp::URL out;
  out.Scheme = u->scheme;
  out.Host = u->host;
  out.Path = u->path.empty() ? "/" : u->path;
  out.RawQuery = u->query;
  return out;
}

}  // namespace zelk::mekya
