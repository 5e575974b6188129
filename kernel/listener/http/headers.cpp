/*
 * Edits and tests the headers of a proxied request in place. The tests read Connection and
 * Proxy-Connection, which removeHopByHopHeaders deletes, so isUpgradeRequest and wantsKeepAlive
 * have to run before it. Connection lists go through ForEachToken, which hands out trimmed views
 * into the value, not copies.
 */
#include "kernel/listener/http/headers.h"

#include <strings.h>
#include <algorithm>

#include "kernel/common/netio/addr.h"

namespace zelk::listener::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void ForEachToken(std::string_view v, F f) {
  while (!v.empty()) {
    auto comma = v.find(',');
    auto tok = Trim(v.substr(0, comma));
    if (!tok.empty()) f(tok);
    // After the last token npos + 1 would wrap to 0, remove nothing and loop forever.
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

void removeProxyHeaders(Header& h) {
  h.Del("Proxy-Connection");
  h.Del("Proxy-Authenticate");
  h.Del("Proxy-Authorization");
}

void removeHopByHopHeaders(Header& h) {
  removeProxyHeaders(h);
  h.Del("TE");
  h.Del("Trailers");
  h.Del("Upgrade");
  // Read before Connection is deleted, as it names further headers to drop: "keep-alive, X-Secret"
  // also removes X-Secret.
  auto named = h.Values("Connection");
  h.Del("Connection");
  if (named.empty()) return;
  ForEachToken(named.front(), [&](std::string_view tok) {
    // The framing of the body is kept as it came.
    if (::strncasecmp(tok.data(), "Transfer-Encoding", tok.size()) == 0 && tok.size() == 17) return;
    // The size test rejects prefixes: over 7 characters strncasecmp would accept "Content".
    if (::strncasecmp(tok.data(), "Content-Length", tok.size()) == 0 && tok.size() == 14) return;
    h.Del(tok);
  });
}

void removeExtraHTTPHostPort(Request& req) {
  std::string host = req.host.empty() ? req.urlHost : req.host;
  if (auto hp = netio::SplitHostPort(host); hp && hp->second == "80") {
    // The split host has no brackets, so an IPv6 one gets them back: "[::1]:80" becomes "[::1]".
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  req.host = host;
  req.urlHost = host;
  // A missing Host header is not added.
  if (req.header.Has("Host")) req.header.Set("Host", host);
}

bool isUpgradeRequest(const Request& req) {
  bool up = false;
  for (const auto& v : req.header.Values("Connection")) {
    ForEachToken(v, [&](std::string_view tok) {
      if (tok.size() == 7 && ::strncasecmp(tok.data(), "Upgrade", 7) == 0) up = true;
    });
  }
  return up;
}

bool wantsKeepAlive(const Request& req) {
  std::string v(Trim(req.header.Get("Proxy-Connection")));
  std::transform(v.begin(), v.end(), v.begin(), ::tolower);
  return v == "keep-alive";
}

}  // namespace zelk::listener::http
