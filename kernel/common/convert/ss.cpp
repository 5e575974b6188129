// ss (SIP002 and the legacy all-base64 form) and ssr links.
#include <string>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/schemes.h"
#include "kernel/common/convert/ss_method.h"

namespace zelk::convert {
namespace {

// Turns a failed decode into an empty string, so callers cannot tell bad base64 from empty text.
// That suits the optional ssr parameters, whose keys are left out when empty.
std::string DecodeOrEmpty(std::string_view text, Alphabet alphabet, bool padded) {
  auto r = DecodeBase64(text, alphabet, padded);
  return r ? std::move(*r) : std::string();
}

// The plugin text of a SIP002 link: "name;opt=value;..." into `plugin` and `plugin-opts`.
void AddPlugin(std::string_view text, structure::Map& proxy) {
  if (text.find(';') == std::string_view::npos) return;
  // The plugin name has no key of its own, so it gets one, and each ";" becomes "&" because
  // ParseQuery drops pieces that hold ";". "obfs-local;obfs=http;obfs-host=a.com" becomes
  // "pluginName=obfs-local&obfs=http&obfs-host=a.com".
  std::string joined = "pluginName=";
  for (char c : text) joined.push_back(c == ';' ? '&' : c);
  const Query q = ParseQuery(joined);
  const std::string name = q.Get("pluginName");
  // Matched as a substring, so "obfs-local" and "simple-obfs" both land here. A name that fits
  // neither branch adds no plugin keys.
  if (name.find("obfs") != std::string::npos) {
    proxy.Set("plugin", "obfs");
    proxy.Set("plugin-opts", structure::Map{{"mode", q.Get("obfs")}, {"host", q.Get("obfs-host")}});
  } else if (name.find("v2ray-plugin") != std::string::npos) {
    std::string mode = q.Get("mode");
    if (mode.empty()) mode = q.Get("obfs");
    std::string host = q.Get("host");
    if (host.empty()) host = q.Get("obfs-host");
    proxy.Set("plugin", "v2ray-plugin");
    proxy.Set("plugin-opts", structure::Map{{"mode", mode},
                                            {"host", host},
                                            {"path", q.Get("path")},
                                            {"tls", text.find("tls") != std::string_view::npos}});
  }
}

}  // namespace

void convertSS(NameRegister& names, std::string_view line, Mappings& out) {
  auto parsed = ParseURL(line);
  if (!parsed) return;
  // Taken before the legacy branch, which replaces `u` with a URL parsed from the decoded text and
  // so loses this link's fragment.
  const std::string name = uniqueName(names, parsed->fragment);
  URL u = std::move(*parsed);
  if (u.Port().empty()) {
    // Legacy form: the whole authority is base64 of "cipher:password@host:port".
    auto decoded = DecodeBase64(u.host, Alphabet::kStd, false);
    if (!decoded) return;
    auto again = ParseURL("ss://" + *decoded);
    if (!again) return;
    u = std::move(*again);
  }
  std::string cipher, password;
  if (u.user) cipher = u.user->username;
  if (u.user && u.user->password) {
    password = *u.user->password;
  } else {
    // An alias of `cipher`, not a copy: the retry below decodes it again, so `cipher` may only be
    // overwritten once both attempts are done.
    const std::string& encoded = cipher;
    std::string pair;
    if (auto d = DecodeBase64(encoded, Alphabet::kURL, false)) {
      pair = std::move(*d);
    } else {
      pair = DecodeOrEmpty(encoded, Alphabet::kStd, true);
    }
    const auto colon = pair.find(':');
    if (colon == std::string::npos) return;
    std::string method = pair.substr(0, colon);
    password = pair.substr(colon + 1);
    // A decode can succeed with the wrong alphabet or padding and yield garbage, so the method
    // check decides whether to decode once more as unpadded standard base64. That second result is
    // used unchecked; without a colon all of it is the cipher and the password is empty.
    if (!ShadowsocksMethodAccepts(method, password)) {
      pair = DecodeOrEmpty(encoded, Alphabet::kStd, false);
      const auto c2 = pair.find(':');
      method = pair.substr(0, c2);
      password = c2 == std::string::npos ? std::string() : pair.substr(c2 + 1);
    }
    cipher = std::move(method);
  }
  const Query q = u.QueryValues();
  structure::Map proxy;
  proxy.Set("name", name);
  proxy.Set("type", "ss");
  proxy.Set("server", u.Hostname());
  proxy.Set("port", u.Port());
  proxy.Set("cipher", cipher);
  proxy.Set("password", password);
  proxy.Set("udp", true);
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") proxy.Set("udp-over-tcp", true);
  AddPlugin(q.Get("plugin"), proxy);
  out.push_back(std::move(proxy));
}

void convertSSR(NameRegister& names, std::string_view body, Mappings& out) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded) return;
  const std::string& text = *decoded;
  const auto cut = text.find("/?");
  if (cut == std::string::npos) return;
  // These views point into `decoded`, which must stay alive and unchanged until the pieces are
  // stored in the map.
  std::vector<std::string_view> pieces;
  std::string_view head = std::string_view(text).substr(0, cut);
  while (true) {
    const auto colon = head.find(':');
    pieces.push_back(head.substr(0, colon));
    if (colon == std::string_view::npos) break;
    head.remove_prefix(colon + 1);
  }
  // The order is server, port, protocol, cipher, obfs, password. A server containing colons gives
  // more than six pieces, and the link is dropped.
  if (pieces.size() != 6) return;
  const std::string password = DecodeOrEmpty(urlSafe(pieces[5]), Alphabet::kURL, false);
  Error query_error;
  const Query q = ParseQuery(urlSafe(std::string_view(text).substr(cut + 2)), &query_error);
  // ParseQuery writes the error only on failure, so an empty message means success. One malformed
  // piece rejects the whole link, and this happens before a name is registered.
  if (!query_error.Message().empty()) return;
  const std::string name = uniqueName(names, DecodeOrEmpty(q.Get("remarks"), Alphabet::kURL, false));
  const std::string obfs_param = DecodeOrEmpty(q.Get("obfsparam"), Alphabet::kURL, false);
  const std::string proto_param = DecodeOrEmpty(q.Get("protoparam"), Alphabet::kURL, false);
  structure::Map proxy;
  proxy.Set("name", name);
  proxy.Set("type", "ssr");
  proxy.Set("server", pieces[0]);
  proxy.Set("port", pieces[1]);
  proxy.Set("cipher", pieces[3]);
  proxy.Set("password", password);
  proxy.Set("obfs", pieces[4]);
  proxy.Set("protocol", pieces[2]);
  proxy.Set("udp", true);
  if (!obfs_param.empty()) proxy.Set("obfs-param", obfs_param);
  if (!proto_param.empty()) proxy.Set("protocol-param", proto_param);
  out.push_back(std::move(proxy));
}

}  // namespace zelk::convert
