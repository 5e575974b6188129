// The URL layout of vless links (and vmess links written as URLs): user id, server, and the
// security layer and transport in query keys.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/schemes.h"
#include "kernel/common/log/log.h"

namespace zelk::convert {
namespace {

// Null covers a missing key, another type and an empty string, so callers need one test before
// they copy a setting. The pointer refers into the map and must not outlive it.
const std::string* Text(const structure::Map& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  return v != nullptr && v->IsString() && !v->AsString().empty() ? &v->AsString() : nullptr;
}

bool IsNumber(const structure::Value& v) { return v.IsInt() || v.IsUint() || v.IsFloat(); }

// The integer part of a JSON number.
int64_t IntegerPart(const structure::Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsUint()) return static_cast<int64_t>(v.AsUint());
  const double d = std::trunc(v.AsFloat());
  // The range is tested before the cast because converting a double that does not fit is undefined
  // behaviour. The negated form also catches NaN, which fails both comparisons and yields
  // INT64_MIN.
  if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? INT64_MAX : INT64_MIN;
  return static_cast<int64_t>(d);
}

const structure::Value* Number(const structure::Map& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  return v != nullptr && IsNumber(*v) ? v : nullptr;
}

const structure::Map* Object(const structure::Map& m, std::string_view key) {
  const structure::Value* v = m.Find(key);
  return v != nullptr && v->IsMap() ? &v->AsMap() : nullptr;
}

// The settings in the table come out as text whether the JSON held a number or a string: 4 becomes
// "4", 4.7 becomes "4", and "16-32" is kept as written. Other types and empty strings are skipped.
structure::Map XmuxOptions(const structure::Map& xmux) {
  structure::Map out;
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"maxConnections", "max-connections"},       {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},     {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  for (const auto& [from, to] : kTexts) {
    const structure::Value* v = xmux.Find(from);
    if (v == nullptr) continue;
    if (IsNumber(*v)) {
      out.Set(to, fmt::format("{}", IntegerPart(*v)));
    } else if (v->IsString() && !v->AsString().empty()) {
      out.Set(to, *v);
    }
  }
  // This setting stays an integer and is accepted only as a JSON number.
  if (const structure::Value* v = Number(xmux, "hKeepAlivePeriod")) {
    out.Set("h-keep-alive-period", IntegerPart(*v));
  }
  return out;
}

// Builds the options of the separate download connection. Fields that are missing or of the wrong
// type are skipped without an error, so an empty result means nothing usable was found, and the
// caller then writes no key.
structure::Map DownloadSettings(const structure::Map& d) {
  structure::Map out;
  if (const std::string* address = Text(d, "address")) out.Set("server", *address);
  if (const structure::Value* port = Number(d, "port")) out.Set("port", IntegerPart(*port));
  const structure::Value* security = d.Find("security");
  const std::string s = security != nullptr && security->IsString() ? Lower(security->AsString()) : "";
  if (s == "tls" || s == "reality") {
    out.Set("tls", true);
    // Read for "reality" too, since server name, fingerprint and ALPN are taken from this object
    // in both cases.
    if (const structure::Map* tls = Object(d, "tlsSettings")) {
      if (const std::string* v = Text(*tls, "serverName")) out.Set("servername", *v);
      if (const std::string* v = Text(*tls, "fingerprint")) out.Set("client-fingerprint", *v);
      if (const structure::Value* alpn = tls->Find("alpn"); alpn != nullptr && alpn->IsList()) {
        structure::List list;
        for (const structure::Value& e : alpn->AsList()) {
          // Entries that are not strings are dropped; if none is left, the key is omitted instead
          // of set to an empty list.
          if (e.IsString()) list.push_back(e);
        }
        if (!list.empty()) out.Set("alpn", std::move(list));
      }
      if (const structure::Value* v = tls->Find("allowInsecure"); v != nullptr && v->IsBool() && v->AsBool()) {
        out.Set("skip-cert-verify", true);
      }
    }
    if (s == "reality") {
      if (const structure::Map* reality = Object(d, "realitySettings")) {
        structure::Map opts;
        if (const std::string* v = Text(*reality, "publicKey")) opts.Set("public-key", *v);
        if (const std::string* v = Text(*reality, "shortId")) opts.Set("short-id", *v);
        if (!opts.empty()) out.Set("reality-opts", std::move(opts));
      }
    }
  }
  if (const structure::Map* xhttp = Object(d, "xhttpSettings")) {
    if (const std::string* v = Text(*xhttp, "path")) out.Set("path", *v);
    if (const std::string* v = Text(*xhttp, "host")) out.Set("host", *v);
    if (const structure::Map* headers = Object(*xhttp, "headers"); headers && !headers->empty()) {
      out.Set("headers", *headers);
    }
    // Only the reuse settings are taken from this nested object. Download settings inside it are
    // not followed, so the conversion never recurses.
    if (const structure::Map* extra = Object(*xhttp, "extra")) {
      if (const structure::Map* xmux = Object(*extra, "xmux"); xmux && !xmux->empty()) {
        structure::Map reuse = XmuxOptions(*xmux);
        if (!reuse.empty()) out.Set("reuse-settings", std::move(reuse));
      }
    }
  }
  return out;
}

}  // namespace

// Adds to `opts` and reports nothing: a field of an unexpected type is treated like a missing one.
// handleVShareLink has already stored path, host and mode in the same map.
void parseXHTTPExtra(const structure::Map& extra, structure::Map& opts) {
  if (const structure::Value* v = extra.Find("noGRPCHeader"); v != nullptr && v->IsBool() && v->AsBool()) {
    opts.Set("no-grpc-header", true);
  }
  auto text = [&](std::string_view from, std::string_view to) {
    if (const std::string* v = Text(extra, from)) opts.Set(to, *v);
  };
  text("xPaddingBytes", "x-padding-bytes");
  // False is written as well, unlike the header flag above, which appears only when true.
  if (const structure::Value* v = extra.Find("xPaddingObfsMode"); v != nullptr && v->IsBool()) {
    opts.Set("x-padding-obfs-mode", v->AsBool());
  }
  text("xPaddingKey", "x-padding-key");
  text("xPaddingHeader", "x-padding-header");
  text("xPaddingPlacement", "x-padding-placement");
  text("xPaddingMethod", "x-padding-method");
  text("uplinkHTTPMethod", "uplink-http-method");
  // Two spellings feed one option, and the first wins when it holds non-empty text. With both
  // "sessionIDKey" and "sessionKey" present, the latter is ignored.
  auto first_text = [&](std::string_view a, std::string_view b, std::string_view to) {
    if (const std::string* v = Text(extra, a)) {
      opts.Set(to, *v);
    } else if (const std::string* w = Text(extra, b)) {
      opts.Set(to, *w);
    }
  };
  first_text("sessionIDPlacement", "sessionPlacement", "session-placement");
  first_text("sessionIDKey", "sessionKey", "session-key");
  text("sessionIDTable", "session-table");
  // May be text or a number, and is stored as text in both cases: 16 becomes "16".
  if (const std::string* v = Text(extra, "sessionIDLength")) {
    opts.Set("session-length", *v);
  } else if (const structure::Value* n = Number(extra, "sessionIDLength")) {
    opts.Set("session-length", fmt::format("{}", IntegerPart(*n)));
  }
  text("seqPlacement", "seq-placement");
  text("seqKey", "seq-key");
  text("uplinkDataPlacement", "uplink-data-placement");
  text("uplinkDataKey", "uplink-data-key");
  static constexpr std::pair<std::string_view, std::string_view> kNumbers[] = {
      {"uplinkChunkSize", "uplink-chunk-size"},
      {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
      {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
  };
  // These are stored as integers and accepted only as JSON numbers; a numeric string is skipped.
  for (const auto& [from, to] : kNumbers) {
    if (const structure::Value* n = Number(extra, from)) opts.Set(to, IntegerPart(*n));
  }
  if (const structure::Map* xmux = Object(extra, "xmux"); xmux && !xmux->empty()) {
    structure::Map reuse = XmuxOptions(*xmux);
    if (!reuse.empty()) opts.Set("reuse-settings", std::move(reuse));
  }
  if (const structure::Map* download = Object(extra, "downloadSettings")) {
    structure::Map settings = DownloadSettings(*download);
    if (!settings.empty()) opts.Set("download-settings", std::move(settings));
  }
}

// Fills `proxy` step by step and can fail midway, after the name and other keys are set, so on an
// error the caller must discard the map.
Result<void> handleVShareLink(NameRegister& names, const URL& url, std::string_view scheme, structure::Map& proxy) {
  proxy.Set("name", uniqueName(names, url.fragment));
  const std::string host = url.Hostname();
  const std::string port = url.Port();
  if (host.empty()) return Fail(Error("url.Hostname() is empty"));
  if (port.empty()) return Fail(Error("url.Port() is empty"));
  proxy.Set("type", scheme);
  proxy.Set("server", host);
  proxy.Set("port", port);
  proxy.Set("uuid", url.user ? url.user->username : std::string());
  proxy.Set("udp", true);

  const Query q = url.QueryValues();
  const std::string security = Lower(q.Get("security"));
  // The suffix test makes "xtls" count as TLS along with "tls".
  if (security.ends_with("tls") || security == "reality") {
    proxy.Set("tls", true);
    const std::string fp = q.Get("fp");
    proxy.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (const std::string alpn = q.Get("alpn"); !alpn.empty()) proxy.Set("alpn", SplitComma(alpn));
    if (const std::string pcs = q.Get("pcs"); !pcs.empty()) proxy.Set("fingerprint", pcs);
  }
  if (const std::string sni = q.Get("sni"); !sni.empty()) proxy.Set("servername", sni);
  // Depends on the key alone, not on `security`. The short id is written even when "sid" is
  // absent, as an empty string.
  if (const std::string pbk = q.Get("pbk"); !pbk.empty()) {
    proxy.Set("reality-opts", structure::Map{{"public-key", pbk}, {"short-id", q.Get("sid")}});
  }
  const std::string encoding = q.Get("packetEncoding");
  if (encoding == "packet") {
    proxy.Set("packet-addr", true);
  } else if (encoding != "none") {
    proxy.Set("xudp", true);
  }

  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  // The link's names shift by one: "tcp" with an "http" header becomes "http", while "http" itself
  // becomes "h2". The `else` matters, because a "tcp" link just renamed to "http" would otherwise
  // go on to "h2".
  if (network == "tcp" && Lower(q.Get("headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  proxy.Set("network", network);

  const std::string path = q.Get("path");
  const std::string host_header = q.Get("host");
  if (network == "http") {
    structure::Map http;
    http.Set("path", structure::List{path.empty() ? std::string("/") : path});
    if (const std::string method = q.Get("method"); !method.empty()) http.Set("method", method);
    structure::Map headers;
    if (!host_header.empty()) headers.Set("Host", structure::List{host_header});
    http.Set("headers", std::move(headers));
    proxy.Set("http-opts", std::move(http));
  } else if (network == "h2") {
    structure::Map h2;
    h2.Set("path", path.empty() ? std::string("/") : path);
    if (!host_header.empty()) h2.Set("host", structure::List{host_header});
    proxy.Set("h2-opts", std::move(h2));
  } else if (network == "grpc") {
    proxy.Set("grpc-opts", structure::Map{{"grpc-service-name", q.Get("serviceName")}});
  } else if (network == "ws" || network == "httpupgrade") {
    // Shared by "ws" and "httpupgrade". The path and the Host header are set even when empty,
    // unlike in the other transports.
    structure::Map ws;
    ws.Set("path", path);
    ws.Set("headers", structure::Map{{"User-Agent", std::string(RandomUserAgent())}, {"Host", host_header}});
    if (const std::string ed = q.Get("ed"); !ed.empty()) {
      auto size = Atoi(ed);
      // A malformed "ed" rejects the whole link. For "httpupgrade" the number is only validated;
      // its presence turns on fast open and the size is not stored.
      if (!size) return Failf("bad WebSocket max early data size: {}", size.error());
      if (network == "ws") {
        ws.Set("max-early-data", *size);
        ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    // Placed after the "ed" step so that a header name given by the link is set last, over the
    // default one.
    if (const std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
    proxy.Set("ws-opts", std::move(ws));
  } else if (network == "xhttp") {
    proxy.Set("network", "xhttp");
    structure::Map xhttp;
    if (!path.empty()) xhttp.Set("path", path);
    if (!host_header.empty()) xhttp.Set("host", host_header);
    if (const std::string mode = q.Get("mode"); !mode.empty()) xhttp.Set("mode", mode);
    if (const std::string extra = q.Get("extra"); !extra.empty()) {
      // Text that is not a JSON object is ignored, and the link is kept without the extra options.
      if (auto json = structure::ParseJson(extra); json && json->IsMap()) {
        parseXHTTPExtra(json->AsMap(), xhttp);
      }
    }
    proxy.Set("xhttp-opts", std::move(xhttp));
  }
  return {};
}

void convertVLESS(NameRegister& names, std::string_view line, Mappings& out) {
  auto u = ParseURL(line);
  if (!u) return;
  // The authority may be base64 of "host:port".
  if (auto decoded = tryDecodeBase64(u->host)) u->host = std::move(*decoded);
  structure::Map proxy;
  // The host was decoded before this call because server and port are read from it. `proxy` joins
  // the output only on success, so a failed link leaves `out` as it was.
  if (auto r = handleVShareLink(names, *u, "vless", proxy); !r) {
    log::Warnln("error:{} line:{}", r.error().Message(), line);
    return;
  }
  const Query q = u->QueryValues();
  // The flow is lower-cased, while the encryption text is kept exactly as written.
  if (const std::string flow = Lower(q.Get("flow")); !flow.empty()) proxy.Set("flow", flow);
  if (const std::string enc = q.Get("encryption"); !enc.empty()) proxy.Set("encryption", enc);
  out.push_back(std::move(proxy));
}

}  // namespace zelk::convert
