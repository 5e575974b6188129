/*
 * Forwards one masquerade request to the configured site and relays the answer. ServeProxied
 * filters the request's fields, takes the address from UpstreamURL, fetches through the tunnel's
 * in-process dialer and reads the body before it filters the answer's fields by the same list.
 * Nothing is kept between requests.
 */
#include "kernel/listener/sing_hysteria2/reverse_proxy.h"

#include <cctype>

#include "kernel/component/http/http.h"
#include "kernel/listener/inner/inner.h"

namespace zelk::listener::sing_hysteria2 {
namespace {

constexpr auto kUpstreamTime = std::chrono::seconds(30);

// Fields of one hop that a proxy does not pass on.
bool HopByHop(std::string_view name) {
  // Matching is exact, so names must come in lower case: HTTP/3 requires that of requests, and
  // ServeProxied lowers the answer's names first. "host" is listed because it is set from the
  // request's authority instead.
  static constexpr std::string_view kHop[] = {"connection",        "keep-alive", "proxy-connection", "te",  "trailer",
                                              "transfer-encoding", "upgrade",    "content-length",   "host"};
  for (std::string_view h : kHop) {
    if (name == h) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  // The uint8_t cast keeps bytes above 127 from reaching tolower as negative values, which is
  // undefined.
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}

}  // namespace

std::string UpstreamURL(const convert::URL& site, const std::string& target) {
  const size_t q = target.find('?');
  std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  std::string base = site.raw_path.empty() ? site.path : site.raw_path;
  // One slash between the site's path and the request's.
  if (base.ends_with('/') && path.starts_with('/')) {
    // "/base/" and "/a" give "/base/a", as do "/base" and "a" through the branch below.
    base.pop_back();
  } else if (!base.ends_with('/') && !path.starts_with('/') && !path.empty()) {
    base += '/';
  }
  std::string out = site.scheme + "://" + site.host + base + path;
  // The size equals scheme, "://" and host only when both paths were empty; the "/" then gives the
  // query a path to follow.
  if (out.size() == site.scheme.size() + 3 + site.host.size()) out += '/';
  std::string joined = site.raw_query;
  // "k=1" and "x=2" become "k=1&x=2"; with either side empty no "&" is added.
  if (!joined.empty() && !query.empty()) joined += '&';
  joined += query;
  if (!joined.empty()) out += "?" + joined;
  return out;
}

netio::Task<hysteria2::MasqueradeResponse> ServeProxied(std::shared_ptr<const ProxySite> site,
                                                        quic::http3::ServerRequest request) {
  http::Header header;
  for (const auto& f : request.headers) {
    if (f.name.starts_with(':') || HopByHop(f.name)) continue;
    header[f.name].push_back(f.value);
  }
  if (!request.authority.empty()) header["Host"] = {request.authority};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kUpstreamTime);
  auto resp =
      co_await http::HttpRequest(ctx, UpstreamURL(site->url, request.path), request.method, std::move(header), "",
                                 {http::WithDialer(inner::TunnelDialer(site->tunnel, "")), http::WithoutRedirects()});
  hysteria2::MasqueradeResponse bad{502, {}, {}};
  if (!resp) co_return bad;
  auto body = co_await resp->ReadBody(kMaxProxiedBody);
  if (!body) co_return bad;
  hysteria2::MasqueradeResponse out{resp->StatusCode(), {}, std::move(*body)};
  for (const auto& [key, values] : resp->Header()) {
    const std::string name = Lower(key);
    if (HopByHop(name)) continue;
    for (const auto& v : values) out.headers.push_back({name, v});
  }
  co_return out;
}

}  // namespace zelk::listener::sing_hysteria2
