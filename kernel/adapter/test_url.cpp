/*
 * Cuts a URL text into its parts by shrinking one view from the front. Control characters are
 * refused and the fragment is dropped first; then the scheme, the authority and the remaining
 * target are taken in that order, each step relying on the previous one having removed its part.
 * Percent escapes are not decoded, and the port is checked for digits but not for range.
 */
#include "kernel/adapter/test_url.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace zelk::adapter {
namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// True for empty text as well, so "h.test:" is accepted with an empty port.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<TestURL> ParseTestURL(std::string_view url) {
  auto fail = [&](std::string_view reason) { return Failf("parse \"{}\": {}", url, reason); };
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("net/url: invalid control character in URL");
  }
  TestURL out;
  out.raw = std::string(url);
  std::string_view rest = url.substr(0, url.find('#'));

  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      out.scheme = std::string(rest.substr(0, i));
      std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest.remove_prefix(i + 1);
      break;
    }
    // A character that cannot belong to a scheme ends the search: "cp.test/204" stops at the slash
    // with the scheme empty and rest untouched.
    if (!IsSchemeChar(c, i == 0)) break;
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // The last '@' is the separator, so an '@' inside the password stays with the user
    // information.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':' || !AllDigits(after.substr(1))) {
          return fail(fmt::format("invalid port \"{}\" after host", after));
        }
        port = after.substr(1);
      }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!AllDigits(port)) {
        return fail(fmt::format("invalid port \"{}\" after host", authority.substr(colon)));
      }
      host = authority.substr(0, colon);
    }
    out.host = std::string(host);
    out.port = std::string(port);
    out.authority = std::string(authority);
    // Drops the colon of an empty port: "h.test:" becomes "h.test".
    if (out.authority.ends_with(':')) out.authority.pop_back();
  }
  out.target = std::string(rest);
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

}  // namespace zelk::adapter
