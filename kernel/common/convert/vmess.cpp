// vmess links: base64 of a JSON object, or the URL layout shared with vless.
#include <cmath>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/schemes.h"
#include "kernel/common/log/log.h"

namespace zelk::convert {
namespace {

// The first JSON value of the text, which must be an object; what follows it is ignored.
std::optional<structure::Map> ReadFirstObject(const std::string& text) {
  // Malformed JSON makes the stream read throw; the catch turns that into nullopt, so base64 that
  // holds no JSON ends as a skipped link, not as an exception in the caller.
  try {
    std::istringstream in(text);
    // ordered_json keeps the keys in the order of the text, where the plain json type would sort
    // them.
    nlohmann::ordered_json json;
    in >> json;
    if (!json.is_object()) return std::nullopt;
    auto value = structure::FromJson(json);
    if (!value || !value->IsMap()) return std::nullopt;
    return value->AsMap();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The result points into m and is valid only while m lives unchanged. A missing key, a non-string
// and an empty string all give null, so callers pick a default with one test.
const structure::Value* NonEmptyText(const structure::Map& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  return v != nullptr && v->IsString() && !v->AsString().empty() ? v : nullptr;
}

// The value keeps its JSON type: a port written as "443" stays text and 443 stays a number. A
// missing key gives a default-constructed Value, not an error.
structure::Value Decoded(const structure::Map& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  return v == nullptr ? structure::Value() : *v;
}

// A ws path may carry the early-data size as its query value "ed"; it moves into the options
// and leaves the path.
void WebSocketPathOptions(const std::string& network, std::string path, structure::Map& ws) {
  auto ref = ParseURL(path);
  if (ref) {
    Query q = ref->QueryValues();
    if (const std::string ed = q.Get("ed"); !ed.empty()) {
      // An "ed" that is not a number sets no option and stays in the path.
      if (auto size = Atoi(ed)) {
        // The caller passes only "ws" or "httpupgrade". For the latter the number itself is
        // dropped; its presence just turns fast open on.
        if (network == "ws") {
          ws.Set("max-early-data", *size);
          ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
        } else {
          ws.Set("v2ray-http-upgrade-fast-open", true);
        }
        // The path is rebuilt from the remaining query: "/chat?ed=2048&x=1" becomes "/chat?x=1",
        // with 2048 kept as max-early-data.
        q.Del("ed");
        ref->raw_query = q.Encode();
        path = ref->String();
      }
    }
    // Read after "ed", so a given "eh" replaces the default header name set above. It also counts
    // without "ed", and it is not removed from the path.
    if (const std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
  }
  ws.Set("path", path);
}

void ConvertVMessJSON(NameRegister& names, const std::string& decoded, Mappings& out) {
  auto values = ReadFirstObject(decoded);
  if (!values) return;
  const structure::Map& v = *values;
  const structure::Value* ps = v.Find("ps");
  // Checked before uniqueName runs, so a link dropped here never touches the name register.
  if (ps == nullptr || !ps->IsString()) return;
  structure::Map proxy;
  proxy.Set("name", uniqueName(names, ps->AsString()));
  proxy.Set("type", "vmess");
  proxy.Set("server", Decoded(v, "add"));
  proxy.Set("port", Decoded(v, "port"));
  proxy.Set("uuid", Decoded(v, "id"));
  if (const structure::Value* aid = v.Find("aid")) {
    proxy.Set("alterId", *aid);
  } else {
    proxy.Set("alterId", 0);
  }
  proxy.Set("udp", true);
  proxy.Set("xudp", true);
  const structure::Value* tls = v.Find("tls");
  const bool tls_text = tls != nullptr && tls->IsString();
  // Only the ending counts, in any case: "TLS" and "xtls" turn it on, while "none", an empty text
  // or a non-string leave it off.
  proxy.Set("tls", tls_text && Lower(tls->AsString()).ends_with("tls"));
  proxy.Set("skip-cert-verify", false);
  const structure::Value* scy = NonEmptyText(v, "scy");
  proxy.Set("cipher", scy != nullptr ? scy->AsString() : std::string("auto"));
  if (const structure::Value* sni = NonEmptyText(v, "sni")) proxy.Set("servername", *sni);

  const structure::Value* net = v.Find("net");
  if (net != nullptr && net->IsString()) {
    std::string n = Lower(net->AsString());
    const structure::Value* type = v.Find("type");
    // The header type wins over "net": "tcp" with type "http" becomes http, while "http" without
    // that type means h2. This must run before "network" is set and the options are chosen from n.
    if (type != nullptr && type->IsString() && type->AsString() == "http") {
      n = "http";
    } else if (n == "http") {
      n = "h2";
    }
    proxy.Set("network", n);
    const structure::Value* path = NonEmptyText(v, "path");
    const structure::Value* host = NonEmptyText(v, "host");
    if (n == "h2") {
      structure::Map h2;
      h2.Set("path", path != nullptr ? path->AsString() : std::string("/"));
      if (host != nullptr) h2.Set("host", structure::List{*host});
      proxy.Set("h2-opts", std::move(h2));
    } else if (n == "http") {
      structure::Map http;
      // http-opts takes a list of paths, h2-opts above a single text.
      http.Set("path", structure::List{path != nullptr ? *path : structure::Value("/")});
      structure::Map headers;
      if (host != nullptr) headers.Set("Host", structure::List{*host});
      http.Set("headers", std::move(headers));
      proxy.Set("http-opts", std::move(http));
    } else if (n == "grpc") {
      // No "/" default here: the path carries the service name and is passed on as it stands, even
      // when empty.
      proxy.Set("grpc-opts", structure::Map{{"grpc-service-name", Decoded(v, "path")}});
    } else if (n == "ws" || n == "httpupgrade") {
      structure::Map ws;
      structure::Map headers;
      if (host != nullptr) headers.Set("Host", *host);
      ws.Set("headers", std::move(headers));
      WebSocketPathOptions(n, path != nullptr ? path->AsString() : std::string("/"), ws);
      proxy.Set("ws-opts", std::move(ws));
    }
  }
  if (tls_text) {
    const structure::Value* alpn = v.Find("alpn");
    if (alpn != nullptr && alpn->IsString()) proxy.Set("alpn", SplitComma(alpn->AsString()));
  }
  out.push_back(std::move(proxy));
}

}  // namespace

void convertVMess(NameRegister& names, std::string_view line, std::string_view body, Mappings& out) {
  // The body alone decides the form. Once it decodes as base64 there is no way back to the URL
  // form, even if the JSON is then rejected.
  if (auto decoded = tryDecodeBase64(body)) {
    ConvertVMessJSON(names, *decoded, out);
    return;
  }
  auto u = ParseURL(line);
  if (!u) return;
  structure::Map proxy;
  if (auto r = handleVShareLink(names, *u, "vmess", proxy); !r) {
    log::Warnln("error:{} line:{}", r.error().Message(), line);
    return;
  }
  // Set after handleVShareLink has filled the shared fields; these two are the vmess additions,
  // and an absent "encryption" gives "auto".
  proxy.Set("alterId", 0);
  const std::string encryption = u->QueryValues().Get("encryption");
  proxy.Set("cipher", encryption.empty() ? std::string("auto") : encryption);
  out.push_back(std::move(proxy));
}

}  // namespace zelk::convert
