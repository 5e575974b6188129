// The QUIC-based schemes: hysteria, hysteria2 (with its port lists and realm links) and tuic.
#include <string>

#include "kernel/common/convert/schemes.h"

namespace zelk::convert {
namespace {

// A hysteria2 authority may give a port list or range ("443,500-600") where a URL allows one
// port: the line gets the first port and the whole text is returned as the port list.
std::string splitHysteria2Ports(std::string& line) {
  const auto sep = line.find("://");
  if (sep == std::string::npos) return {};
  const std::string scheme = line.substr(0, sep);
  const std::string rest = line.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash, so a colon, comma or @ in the
  // path, query or fragment cannot be mistaken for part of the port list.
  const auto end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  const std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  // The last @ is the separator, so an earlier one stays in the user part, which is copied back
  // with its @ included.
  const auto at = authority.rfind('@');
  const std::string user = at == std::string::npos ? std::string() : authority.substr(0, at + 1);
  const std::string host_port = at == std::string::npos ? authority : authority.substr(at + 1);
  if (host_port.find(']') != std::string::npos) return {};
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return {};
  const std::string ports = host_port.substr(colon + 1);
  // A plain single port needs no rewriting. Each early return comes before line is assigned, so an
  // empty result means that the line is unchanged.
  if (ports.find_first_of(",-") == std::string::npos) return {};
  const std::string first = ports.substr(0, ports.find_first_of(",-"));
  if (first.empty()) return {};
  line = scheme + "://" + user + host_port.substr(0, colon) + ":" + first + tail;
  return ports;
}

}  // namespace

// Here the credential comes from the auth query parameter and the server name from peer; the user
// part of the URL is not read. Most values are set even when the link lacks them, in which case
// they are empty.
void convertHysteria(NameRegister& names, std::string_view line, Mappings& out) {
  auto u = ParseURL(line);
  if (!u) return;
  const Query q = u->QueryValues();
  structure::Map proxy;
  proxy.Set("name", uniqueName(names, u->fragment));
  proxy.Set("type", "hysteria");
  proxy.Set("server", u->Hostname());
  proxy.Set("port", u->Port());
  proxy.Set("sni", q.Get("peer"));
  proxy.Set("obfs", q.Get("obfs"));
  if (const std::string alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitComma(alpn));
  proxy.Set("auth_str", q.Get("auth"));
  proxy.Set("protocol", q.Get("protocol"));
  // down and up take precedence over downmbps and upmbps, which are read only when the first form
  // is missing or empty.
  std::string down = q.Get("down");
  if (down.empty()) down = q.Get("downmbps");
  std::string up = q.Get("up");
  if (up.empty()) up = q.Get("upmbps");
  proxy.Set("down", down);
  proxy.Set("up", up);
  proxy.Set("skip-cert-verify", ParseBool(q.Get("insecure")));
  out.push_back(std::move(proxy));
}

// Handles both plain links and those whose scheme ends in +realm. The two differ in what the user
// part means: the password in a plain link, the token in a realm link.
void convertHysteria2(NameRegister& names, std::string_view scheme, std::string_view line, Mappings& out) {
  const bool realm = scheme.ends_with("+realm");
  // The split edits its argument in place, so it works on a copy, and it must run before ParseURL
  // because a port list is not a valid URL port.
  std::string rebuilt(line);
  const std::string ports = splitHysteria2Ports(rebuilt);
  auto u = ParseURL(rebuilt);
  if (!u) return;
  const Query q = u->QueryValues();
  structure::Map proxy;
  proxy.Set("name", uniqueName(names, u->fragment));
  proxy.Set("type", "hysteria2");
  proxy.Set("server", u->Hostname());
  const std::string port = u->Port();
  // A link without a port falls back to 443. The full port list goes in separately, next to the
  // first port.
  proxy.Set("port", port.empty() ? std::string("443") : port);
  if (!ports.empty()) proxy.Set("ports", ports);
  proxy.Set("obfs", q.Get("obfs"));
  proxy.Set("obfs-password", q.Get("obfs-password"));
  proxy.Set("sni", q.Get("sni"));
  proxy.Set("skip-cert-verify", ParseBool(q.Get("insecure")));
  if (const std::string alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitComma(alpn));
  proxy.Set("fingerprint", q.Get("pinSHA256"));
  proxy.Set("down", q.Get("down"));
  proxy.Set("up", q.Get("up"));
  const std::string user_info = u->user ? u->user->String() : std::string();
  if (!realm) {
    // The whole user part is the password, so a colon in it does not split it in two.
    if (!user_info.empty()) proxy.Set("password", user_info);
  } else {
    // The user part is taken by the token here, so the password has to come from the query.
    if (const std::string auth = q.Get("auth"); !auth.empty()) proxy.Set("password", auth);
    structure::Map opts;
    opts.Set("enable", true);
    opts.Set("server-url", "https://" + u->host);
    if (!user_info.empty()) {
      // Text that fails to unescape, or is empty afterwards, leaves the token out and the proxy is
      // still added. The realm id below follows the same rule.
      if (auto token = PathUnescape(user_info); token && !token->empty()) opts.Set("token", *token);
    }
    const std::string escaped_path = u->EscapedPath();
    std::string_view id = escaped_path;
    // The leading slash is removed before unescaping, so a slash that was written as %2F inside
    // the id survives: /%2Froom gives /room.
    if (id.starts_with('/')) id.remove_prefix(1);
    if (auto realm_id = PathUnescape(id); realm_id && !realm_id->empty()) {
      opts.Set("realm-id", *realm_id);
    }
    // The parameter may be repeated, and each value becomes one list entry in order.
    if (const auto stun = q.All("stun"); !stun.empty()) {
      structure::List list(stun.begin(), stun.end());
      opts.Set("stun-servers", std::move(list));
    }
    proxy.Set("realm-opts", std::move(opts));
  }
  out.push_back(std::move(proxy));
}

void convertTUIC(NameRegister& names, std::string_view line, Mappings& out) {
  auto u = ParseURL(line);
  if (!u) return;
  const Query q = u->QueryValues();
  structure::Map proxy;
  proxy.Set("name", uniqueName(names, u->fragment));
  proxy.Set("type", "tuic");
  proxy.Set("server", u->Hostname());
  proxy.Set("port", u->Port());
  proxy.Set("udp", true);
  // The presence of a password decides the form: id:pw@host gives uuid and password, while
  // tok@host gives only a token. With no user part at all the token is set to empty.
  if (u->user && u->user->password) {
    proxy.Set("uuid", u->user->username);
    proxy.Set("password", *u->user->password);
  } else {
    proxy.Set("token", u->user ? u->user->username : std::string());
  }
  if (const std::string cc = q.Get("congestion_control"); !cc.empty()) {
    proxy.Set("congestion-controller", cc);
  }
  if (const std::string alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitComma(alpn));
  if (const std::string sni = q.Get("sni"); !sni.empty()) proxy.Set("sni", sni);
  // The key is written only for the exact value 1 and is otherwise left out, not set to false.
  if (q.Get("disable_sni") == "1") proxy.Set("disable-sni", true);
  if (const std::string mode = q.Get("udp_relay_mode"); !mode.empty()) {
    proxy.Set("udp-relay-mode", mode);
  }
  out.push_back(std::move(proxy));
}

}  // namespace zelk::convert
