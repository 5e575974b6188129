// trojan, anytls, mierus and the plain http and socks links.
#include <string>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/schemes.h"

namespace zelk::convert {

// Appends one proxy, or nothing when the link does not parse. The name is taken only after parsing
// succeeds, so a broken link uses up no duplicate number.
void convertTrojan(NameRegister& names, std::string_view line, Mappings& out) {
  auto u = ParseURL(line);
  if (!u) return;
  const Query q = u->QueryValues();
  structure::Map proxy;
  proxy.Set("name", uniqueName(names, u->fragment));
  proxy.Set("type", "trojan");
  proxy.Set("server", u->Hostname());
  proxy.Set("port", u->Port());
  // The password stands alone before the @, which the URL parser reports as the user name.
  proxy.Set("password", u->user ? u->user->username : std::string());
  proxy.Set("udp", true);
  proxy.Set("skip-cert-verify", ParseBool(q.Get("allowInsecure")));
  if (const std::string sni = q.Get("sni"); !sni.empty()) proxy.Set("sni", sni);
  if (const std::string alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitComma(alpn));
  // The type is lowered first, so WS and ws choose the same options. Any type other than ws and
  // grpc is only recorded as the network, with no options of its own.
  if (const std::string network = Lower(q.Get("type")); !network.empty()) {
    proxy.Set("network", network);
    if (network == "ws") {
      proxy.Set("ws-opts", structure::Map{{"path", q.Get("path")},
                                          {"headers", structure::Map{{"User-Agent", std::string(RandomUserAgent())}}}});
    } else if (network == "grpc") {
      proxy.Set("grpc-opts", structure::Map{{"grpc-service-name", q.Get("serviceName")}});
    }
  }
  const std::string fp = q.Get("fp");
  // The client fingerprint is always written, with chrome as the default, while pcs is passed on
  // only when the link has it.
  proxy.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  if (const std::string pcs = q.Get("pcs"); !pcs.empty()) proxy.Set("fingerprint", pcs);
  out.push_back(std::move(proxy));
}

void convertAnyTLS(NameRegister& names, std::string_view line, Mappings& out) {
  auto u = ParseURL(line);
  if (!u) return;
  const std::string username = u->user ? u->user->username : std::string();
  // A link with a single credential uses it twice: secret@host gives both the user name and the
  // password as secret. A password that is present wins, even an empty one.
  const std::string password = u->user && u->user->password ? *u->user->password : username;
  const std::string host = u->Hostname();
  const std::string port = u->Port();
  // This check comes before uniqueName so that a dropped link does not advance the counter for its
  // name.
  if (host.empty() || port.empty()) return;
  const Query q = u->QueryValues();
  structure::Map proxy;
  proxy.Set("name", uniqueName(names, u->fragment.empty() ? host + ":" + port : u->fragment));
  proxy.Set("type", "anytls");
  proxy.Set("server", host);
  proxy.Set("port", port);
  proxy.Set("username", username);
  proxy.Set("password", password);
  proxy.Set("sni", q.Get("sni"));
  proxy.Set("fingerprint", q.Get("hpkp"));
  // Only the exact text 1 turns verification off; true or any other spelling leaves it on.
  proxy.Set("skip-cert-verify", q.Get("insecure") == "1");
  proxy.Set("udp", true);
  out.push_back(std::move(proxy));
}

// One link can yield several proxies, one for each pair of port and protocol, all sharing the
// host, credentials and options. The pairs are matched by position in the query.
void convertMieru(NameRegister& names, std::string_view line, Mappings& out) {
  auto u = ParseURL(line);
  if (!u) return;
  const std::string host = u->Hostname();
  if (host.empty()) return;
  const std::string username = u->user ? u->user->username : std::string();
  const std::string password = u->user && u->user->password ? *u->user->password : std::string();
  const Query q = u->QueryValues();
  // The base name is the fragment, then the profile, then the host, which is known to be non-empty
  // here.
  std::string base = u->fragment;
  if (base.empty()) base = q.Get("profile");
  if (base.empty()) base = host;
  const std::string multiplexing = q.Get("multiplexing");
  const std::string handshake = q.Get("handshake-mode");
  const std::string pattern = q.Get("traffic-pattern");
  const std::vector<std::string> ports = q.All("port");
  const std::vector<std::string> protocols = q.All("protocol");
  // Without equal counts the pairing by index would be undefined, so the whole link is dropped.
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string& p = ports[i];
    const std::string& transport = protocols[i];
    structure::Map proxy;
    // With base home, port=443&port=8000-9000&protocol=TCP&protocol=UDP gives home:443/TCP and
    // home:8000-9000/UDP.
    proxy.Set("name", uniqueName(names, base + ":" + p + "/" + transport));
    proxy.Set("type", "mieru");
    proxy.Set("server", host);
    proxy.Set("transport", transport);
    proxy.Set("udp", true);
    proxy.Set("username", username);
    proxy.Set("password", password);
    // A dash marks a range, which is passed on as text under its own key. A single port is stored
    // as a number, and one that does not parse skips just this entry while the loop goes on.
    if (p.find('-') != std::string::npos) {
      proxy.Set("port-range", p);
    } else {
      auto number = Atoi(p);
      if (!number) continue;
      proxy.Set("port", *number);
    }
    if (!multiplexing.empty()) proxy.Set("multiplexing", multiplexing);
    if (!handshake.empty()) proxy.Set("handshake-mode", handshake);
    if (!pattern.empty()) proxy.Set("traffic-pattern", pattern);
    out.push_back(std::move(proxy));
  }
}

// Serves several schemes: http and https become type http, and any other scheme passed in becomes
// socks5. Host and port are both required.
void convertHTTPOrSocks(NameRegister& names, std::string_view scheme, std::string_view line, Mappings& out) {
  auto u = ParseURL(line);
  if (!u) return;
  const std::string host = u->Hostname();
  const std::string port = u->Port();
  if (host.empty() || port.empty()) return;
  const std::string name = uniqueName(names, u->fragment.empty() ? host + ":" + port : u->fragment);
  // The credentials may be base64 of "user:password".
  std::string credentials = u->user ? u->user->String() : std::string();
  if (!credentials.empty()) {
    // When decoding fails the text is kept as written, so dXNlcjpwYXNz and user:pass lead to the
    // same credentials.
    if (auto decoded = tryDecodeBase64(credentials)) credentials = std::move(*decoded);
  }
  std::string username, password;
  if (!credentials.empty()) {
    // The pieces are views into credentials, which must stay unchanged until they are copied out
    // below.
    std::vector<std::string_view> pieces;
    std::string_view rest = credentials;
    while (true) {
      const auto colon = rest.find(':');
      // Pushing before the test for the last colon means there is at least one piece, so pieces[0]
      // is valid. With no colon left, substr takes all the remaining text.
      pieces.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    username = std::string(pieces[0]);
    // user:pass splits into two pieces and fills both fields; user alone gives one piece and
    // leaves the password empty.
    if (pieces.size() == 2) password = std::string(pieces[1]);
  }
  const bool http = scheme == "http" || scheme == "https";
  structure::Map proxy;
  proxy.Set("name", name);
  proxy.Set("type", http ? "http" : "socks5");
  proxy.Set("server", host);
  proxy.Set("port", port);
  proxy.Set("username", username);
  proxy.Set("password", password);
  // A link cannot say that its server's certificate is to be trusted unchecked, so it is
  // checked.
  proxy.Set("skip-cert-verify", false);
  proxy.Set("tls", scheme == "https");
  out.push_back(std::move(proxy));
}

}  // namespace zelk::convert
