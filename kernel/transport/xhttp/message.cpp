/*
 * Converts between the text forms of an HTTP message and the structures the transports work on:
 * headers, query strings, URLs, cookies and status lines. ParseURL splits a URL but leaves its
 * query raw; ParseQuery decodes that part separately and EncodeQuery writes it back. Header access
 * goes through the ws helpers, while the cookie functions use the "Cookie" entry directly. The
 * functions share no state and work only on their arguments.
 */
#include "kernel/transport/xhttp/message.h"

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "kernel/common/convert/url.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::xhttp {

std::string HeaderGet(const Header& h, std::string_view name) { return ws::HeaderGet(h, name); }
void HeaderSet(Header& h, std::string_view name, std::string value) { ws::HeaderSet(h, name, std::move(value)); }

namespace {

// Strips spaces and tabs only. The result is a view into s and lives no longer than the text
// behind it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Repeated keys keep their values in order, and a key without "=" gets an empty value:
// "a=1&b&&a=2" gives a the values 1 and 2 and b one empty string, and the empty part is skipped.
Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = convert::QueryUnescape(part.substr(0, eq));
    auto value = convert::QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;  // a malformed pair is skipped, the rest still counts
    v[*key].push_back(*value);
  }
  return v;
}

// Pairs come out in the order of the container, not of a query parsed earlier, and a key with no
// values leaves no trace.
std::string EncodeQuery(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += convert::QueryEscape(key) + "=" + convert::QueryEscape(value);
    }
  }
  return out;
}

// A path is needed even when the URL has none, so an empty one becomes "/"; with the query x=1
// that gives "/?x=1".
std::string URL::RequestURI() const {
  std::string p = Path.empty() ? "/" : Path;
  if (!RawQuery.empty()) p += "?" + RawQuery;
  return p;
}

std::string URL::String() const { return Scheme + "://" + Host + RequestURI(); }

Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos && scheme > 0 &&
                                      rest.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
    u.Scheme = std::string(rest.substr(0, scheme));
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?#");
    u.Host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return Failf("parse \"{}\": invalid URI for request", text);
  }
  // The fragment goes first, so a "?" after the "#" does not start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  u.Path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.RawQuery = std::string(rest.substr(q + 1));
  if (u.Host.find_first_of(" \t\r\n") != std::string::npos) return Failf("parse \"{}\": invalid host", text);
  return u;
}

// Parts without "=" or without a name are skipped, and one pair of enclosing quotes is removed:
// a=1; b="x"; =z; c yields a with 1 and b with x.
std::vector<Cookie> ParseCookies(const Header& h) {
  std::vector<Cookie> out;
  auto it = h.find("Cookie");
  if (it == h.end()) return out;
  for (std::string_view line : it->second) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.push_back({std::string(part.substr(0, eq)), std::string(value)});
    }
  }
  return out;
}

// Appends to the first line, so cookies added in turn share one header: a=1, then b=2, gives "a=1;
// b=2". Name and value are written as given.
void AddCookie(Header& h, const Cookie& c) {
  auto& lines = h["Cookie"];
  std::string pair = c.Name + "=" + c.Value;
  if (lines.empty() || lines.front().empty()) {
    lines = {pair};
  } else {
    lines.front() += "; " + pair;
  }
}

// For the versions of HTTP that send only a number: 200 gives "200 OK". A code that Beast does not
// list gets its placeholder text as the reason.
std::string StatusLine(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace zelk::xhttp
