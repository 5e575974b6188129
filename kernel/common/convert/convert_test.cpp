/*
 * Checks link conversion from document text to finished mappings, and the base64 and naming
 * helpers beneath it. Single links are paired with the JSON of their mapping and run by one
 * parameterized test; separate tests cover links that give several mappings, links that give none,
 * and whole documents in plain and base64 form. Results pass through Convert, which masks randomly
 * chosen browser agents and turns a failed conversion into an empty list. Checks of the failure
 * itself therefore call ConvertsV2Ray directly to read the message.
 */
#include "kernel/common/convert/convert.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/convert/names.h"

namespace zelk::convert {
namespace {

// Random browser agents become "<UA>" so that mappings compare exactly.
structure::Value Normalize(const structure::Value& v) {
  // Only a string equal to a whole table entry is masked. An agent from outside the table, or one
  // with extra text around it, stays visible and must match the expectation literally.
  if (v.IsString() && std::find(kUserAgents.begin(), kUserAgents.end(), v.AsString()) != kUserAgents.end()) {
    return structure::Value("<UA>");
  }
  // Agents sit deep in the result, for example under ws-opts, then headers, then User-Agent, so
  // the walk recurses through maps. Keys are copied unchanged; only values are masked.
  if (v.IsMap()) {
    structure::Map m;
    for (const auto& [k, e] : v.AsMap()) m.Set(k, Normalize(e));
    return m;
  }
  // Lists are rebuilt in the same order and length, so an alpn list of h2 and http/1.1 still
  // compares entry by entry.
  if (v.IsList()) {
    structure::List l;
    for (const auto& e : v.AsList()) l.push_back(Normalize(e));
    return l;
  }
  // Whatever is neither a listed agent, a map nor a list is returned unchanged, which ends the
  // recursion.
  return v;
}

std::vector<structure::Value> Convert(std::string_view document) {
  auto maps = ConvertsV2Ray(document);
  std::vector<structure::Value> out;
  // A failure becomes an empty vector and its error is dropped. Tests can then compare sizes
  // without unpacking a Result, but one that cares about the message has to call ConvertsV2Ray
  // itself.
  if (!maps) return out;
  for (const auto& m : *maps) out.push_back(Normalize(m));
  return out;
}

// A helper that returns a value can't use ASSERT_TRUE, because a fatal assertion expands to a bare
// return. A parse failure is recorded with EXPECT_TRUE instead, together with the offending text,
// and a default Value is returned so that the caller's comparison can still run.
structure::Value Json(std::string_view text) {
  auto v = structure::ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : structure::Value();
}

// One parameter of LinkTest. The link must be a whole document on its own that gives exactly one
// mapping, and expected has to say "<UA>" wherever a random agent would appear.
struct LinkCase {
  std::string link;
  std::string expected;  // JSON of the one mapping produced
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LinkCase. Without it a failing parameter would be shown as a dump of the struct's bytes instead
// of its link.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.link; }

// The fixture holds no state; it binds the LinkCase parameter type to the tests written against
// it.
class LinkTest : public ::testing::TestWithParam<LinkCase> {};

// Each instance converts its link in a call of its own, with a fresh name register, so a name
// reused among the cases does not gain a number suffix.
TEST_P(LinkTest, ConvertsToItsMapping) {
  const auto got = Convert(GetParam().link);
  // Has to be fatal, since got[0] below would read past the end of an empty vector.
  ASSERT_EQ(got.size(), 1u) << GetParam().link;
  EXPECT_EQ(got[0], Json(GetParam().expected)) << "got " << got[0];
}

// Several cases pin down defaults and key choices. A link without a fragment is named host:port,
// as in "any.example.com:8443", and hy2 without a port gets "443". For hysteria2, "443,500-600"
// goes whole into ports while port takes the first number. With user and password tuic fills uuid
// and password; with one piece alone it fills token. Repeated stun parameters collect into one
// list. On vless, packetEncoding=packet sets packet-addr, none sets neither flag, and leaving it
// out sets xudp. Over ws, ed=2048 becomes max-early-data, while over httpupgrade ed=1 becomes a
// fast-open flag.
INSTANTIATE_TEST_SUITE_P(Schemes, LinkTest,
                         ::testing::Values(
                             // ss: user-info is base64 of cipher:password, the password keeps its colons.
                             LinkCase{"ss://YWVzLTI1Ni1nY206cGFzczp3b3Jk@1.2.3.4:8388#HK%20A",
                                      R"({"name":"HK A","type":"ss","server":"1.2.3.4","port":"8388",
                     "cipher":"aes-256-gcm","password":"pass:word","udp":true})"},
                             LinkCase{"ss://chacha20-ietf-poly1305:secret@[2001:db8::1]:8388?uot=1#v6",
                                      R"({"name":"v6","type":"ss","server":"2001:db8::1","port":"8388",
                     "cipher":"chacha20-ietf-poly1305","password":"secret","udp":true,
                     "udp-over-tcp":true})"},
                             LinkCase{"ss://YWVzLTEyOC1nY206dGVzdA@example.com:443/"
                                      "?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dwww.bing.com#obfs",
                                      R"({"name":"obfs","type":"ss","server":"example.com","port":"443",
                     "cipher":"aes-128-gcm","password":"test","udp":true,"plugin":"obfs",
                     "plugin-opts":{"mode":"http","host":"www.bing.com"}})"},
                             LinkCase{"ss://YWVzLTEyOC1nY206dGVzdA@example.com:443/"
                                      "?plugin=v2ray-plugin%3Bmode%3Dwebsocket%3Btls%3Bhost%3Dcdn.example.com"
                                      "%3Bpath%3D%2Fws#v2",
                                      R"({"name":"v2","type":"ss","server":"example.com","port":"443",
                     "cipher":"aes-128-gcm","password":"test","udp":true,
                     "plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket",
                     "host":"cdn.example.com","path":"/ws","tls":true}})"},
                             // Legacy form: the whole authority is base64.
                             LinkCase{"ss://YWVzLTEyOC1nY206dGVzdEAxOTIuMTY4LjAuMTo4Mzg4#legacy",
                                      R"({"name":"legacy","type":"ss","server":"192.168.0.1","port":"8388",
                     "cipher":"aes-128-gcm","password":"test","udp":true})"},
                             LinkCase{"ssr://c3NyLmV4YW1wbGUuY29tOjg0NDM6YXV0aF9hZXMxMjhfbWQ1OmFlcy0yNTYtY2ZiOnRsczEu"
                                      "Ml90aWNrZXRfYXV0aDpjM055Y0dGemN3Lz9vYmZzcGFyYW09WTJSdUxtVjRZVzF3YkdVdVkyOXQm"
                                      "cHJvdG9wYXJhbT1Nekk2WVdKaiZyZW1hcmtzPVUxTlNJRTV2WkdVJmdyb3VwPVp3",
                                      R"({"name":"SSR Node","type":"ssr","server":"ssr.example.com","port":"8443",
                     "cipher":"aes-256-cfb","password":"ssrpass","obfs":"tls1.2_ticket_auth",
                     "protocol":"auth_aes128_md5","udp":true,"obfs-param":"cdn.example.com",
                     "protocol-param":"32:abc"})"},
                             // vmess JSON, ws with early data in the path.
                             LinkCase{"vmess://eyJ2IjogIjIiLCAicHMiOiAiVk0gd3MiLCAiYWRkIjogInZtLmV4YW1wbGUuY29tIiwgInBv"
                                      "cnQiOiAiNDQzIiwgImlkIjogImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsICJh"
                                      "aWQiOiAiMCIsICJzY3kiOiAiYXV0byIsICJuZXQiOiAid3MiLCAidHlwZSI6ICJub25lIiwgImhvc3Qi"
                                      "OiAiY2RuLmV4YW1wbGUuY29tIiwgInBhdGgiOiAiL3JheT9lZD0yMDQ4Jng9MSIsICJ0bHMiOiAidGxz"
                                      "IiwgInNuaSI6ICJzbmkuZXhhbXBsZS5jb20iLCAiYWxwbiI6ICJoMixodHRwLzEuMSJ9",
                                      R"({"name":"VM ws","type":"vmess","server":"vm.example.com","port":"443",
                     "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":"0","udp":true,
                     "xudp":true,"tls":true,"skip-cert-verify":false,"cipher":"auto",
                     "servername":"sni.example.com","network":"ws","alpn":["h2","http/1.1"],
                     "ws-opts":{"path":"/ray?x=1","headers":{"Host":"cdn.example.com"},
                     "max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}})"},
                             // vmess JSON, tcp with an http header: network http; numbers stay numbers.
                             LinkCase{"vmess://eyJ2IjogIjIiLCAicHMiOiAiVk0gaHR0cCIsICJhZGQiOiAiMTAuMC4wLjEiLCAicG9ydCI6"
                                      "IDgwODAsICJpZCI6ICJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCAiYWlkIjog"
                                      "MCwgIm5ldCI6ICJ0Y3AiLCAidHlwZSI6ICJodHRwIiwgImhvc3QiOiAiaC5leGFtcGxlLmNvbSIsICJw"
                                      "YXRoIjogIi9wIiwgInRscyI6ICIifQ==",
                                      R"({"name":"VM http","type":"vmess","server":"10.0.0.1","port":8080,
                     "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"udp":true,
                     "xudp":true,"tls":false,"skip-cert-verify":false,"cipher":"auto",
                     "network":"http","http-opts":{"path":["/p"],
                     "headers":{"Host":["h.example.com"]}}})"},
                             // vmess JSON, net http without type: h2.
                             LinkCase{"vmess://eyJwcyI6ICJWTSBoMiIsICJhZGQiOiAiYSIsICJwb3J0IjogMSwgImlkIjogInUiLCAibmV0"
                                      "IjogImh0dHAiLCAidGxzIjogIm5vbmUifQ==",
                                      R"({"name":"VM h2","type":"vmess","server":"a","port":1,"uuid":"u","alterId":0,
                     "udp":true,"xudp":true,"tls":false,"skip-cert-verify":false,
                     "cipher":"auto","network":"h2","h2-opts":{"path":"/"}})"},
                             // vmess in URL form.
                             LinkCase{"vmess://b831381d-6324-4d53-ad4f-8cda48b30811@vm.example.com:8443"
                                      "?encryption=aes-128-gcm&security=tls&type=grpc&serviceName=svc#VM%20url",
                                      R"({"name":"VM url","type":"vmess","server":"vm.example.com","port":"8443",
                     "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":true,
                     "client-fingerprint":"chrome","xudp":true,"network":"grpc",
                     "grpc-opts":{"grpc-service-name":"svc"},"alterId":0,
                     "cipher":"aes-128-gcm"})"},
                             // vless with REALITY over grpc.
                             LinkCase{"vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.7:443?encryption=none"
                                      "&flow=XTLS-RPRX-Vision&security=reality&sni=www.microsoft.com&fp=firefox"
                                      "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2"
                                      "&type=grpc&serviceName=grpc#REALITY",
                                      R"({"name":"REALITY","type":"vless","server":"203.0.113.7","port":"443",
                     "uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":true,
                     "client-fingerprint":"firefox","servername":"www.microsoft.com",
                     "reality-opts":{"public-key":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc",
                     "short-id":"6ba85179e30d4fc2"},"xudp":true,"network":"grpc",
                     "grpc-opts":{"grpc-service-name":"grpc"},"flow":"xtls-rprx-vision",
                     "encryption":"none"})"},
                             // vless over ws with early data; packet encoding "packet".
                             LinkCase{"vless://id@ws.example.com:80?type=ws&path=%2Fws%3Fa%3Db&host=cdn.example.com"
                                      "&ed=2048&eh=X-Early&packetEncoding=packet#WS",
                                      R"({"name":"WS","type":"vless","server":"ws.example.com","port":"80",
                     "uuid":"id","udp":true,"packet-addr":true,"network":"ws",
                     "ws-opts":{"path":"/ws?a=b","headers":{"User-Agent":"<UA>",
                     "Host":"cdn.example.com"},"max-early-data":2048,
                     "early-data-header-name":"X-Early"}})"},
                             LinkCase{"vless://id@u.example.com:443?type=httpupgrade&security=tls&alpn=h2,http/1.1"
                                      "&packetEncoding=none&ed=1#HU",
                                      R"({"name":"HU","type":"vless","server":"u.example.com","port":"443",
                     "uuid":"id","udp":true,"tls":true,"client-fingerprint":"chrome",
                     "alpn":["h2","http/1.1"],"network":"httpupgrade",
                     "ws-opts":{"path":"","headers":{"User-Agent":"<UA>","Host":""},
                     "v2ray-http-upgrade-fast-open":true}})"},
                             LinkCase{"vless://id@t.example.com:443?type=tcp&headerType=http&host=h.example.com"
                                      "&method=GET#TCP",
                                      R"({"name":"TCP","type":"vless","server":"t.example.com","port":"443",
                     "uuid":"id","udp":true,"xudp":true,"network":"http",
                     "http-opts":{"path":["/"],"method":"GET",
                     "headers":{"Host":["h.example.com"]}}})"},
                             LinkCase{"vless://id@h.example.com:443?type=http&path=%2Fh2&host=h.example.com#H2",
                                      R"({"name":"H2","type":"vless","server":"h.example.com","port":"443",
                     "uuid":"id","udp":true,"xudp":true,"network":"h2",
                     "h2-opts":{"path":"/h2","host":["h.example.com"]}})"},
                             // vless over xhttp with an extra object.
                             LinkCase{"vless://id@x.example.com:443?security=tls&type=xhttp&path=%2Fx&mode=packet-up"
                                      "&extra=%7B%22noGRPCHeader%22%3Atrue%2C%22sessionIDLength%22%3A8%2C"
                                      "%22xmux%22%3A%7B%22maxConcurrency%22%3A%2216-32%22%2C%22hKeepAlivePeriod%22"
                                      "%3A30%7D%2C%22downloadSettings%22%3A%7B%22address%22%3A%22d.example.com%22"
                                      "%2C%22port%22%3A8443%2C%22security%22%3A%22xtls%22%7D%7D#XH",
                                      R"({"name":"XH","type":"vless","server":"x.example.com","port":"443",
                     "uuid":"id","udp":true,"tls":true,"client-fingerprint":"chrome",
                     "xudp":true,"network":"xhttp","xhttp-opts":{"path":"/x","mode":"packet-up",
                     "no-grpc-header":true,"session-length":"8",
                     "reuse-settings":{"max-concurrency":"16-32","h-keep-alive-period":30},
                     "download-settings":{"server":"d.example.com","port":8443}}})"},
                             // vless whose authority is base64 of host:port.
                             LinkCase{"vless://id@dmwuZXhhbXBsZS5jb206NDQz?security=none&sni=s.example.com#B64",
                                      R"({"name":"B64","type":"vless","server":"vl.example.com","port":"443",
                     "uuid":"id","udp":true,"servername":"s.example.com","xudp":true,
                     "network":"tcp"})"},
                             LinkCase{"trojan://pa%40ss@trojan.example.com:443?allowInsecure=1&sni=t.example.com"
                                      "&type=ws&path=%2Ftj&alpn=h2#TJ",
                                      R"({"name":"TJ","type":"trojan","server":"trojan.example.com","port":"443",
                     "password":"pa@ss","udp":true,"skip-cert-verify":true,
                     "sni":"t.example.com","alpn":["h2"],"network":"ws",
                     "ws-opts":{"path":"/tj","headers":{"User-Agent":"<UA>"}},
                     "client-fingerprint":"chrome"})"},
                             LinkCase{"trojan://pw@1.1.1.1:443?type=grpc&serviceName=g&fp=safari&pcs=abcd#TG",
                                      R"({"name":"TG","type":"trojan","server":"1.1.1.1","port":"443",
                     "password":"pw","udp":true,"skip-cert-verify":false,"network":"grpc",
                     "grpc-opts":{"grpc-service-name":"g"},"client-fingerprint":"safari",
                     "fingerprint":"abcd"})"},
                             LinkCase{"hysteria://hy.example.com:36712?protocol=udp&auth=secret&peer=sni.example.com"
                                      "&insecure=1&upmbps=100&downmbps=200&alpn=hysteria&obfs=xplus#HY1",
                                      R"({"name":"HY1","type":"hysteria","server":"hy.example.com","port":"36712",
                     "sni":"sni.example.com","obfs":"xplus","alpn":["hysteria"],
                     "auth_str":"secret","protocol":"udp","down":"200","up":"100",
                     "skip-cert-verify":true})"},
                             LinkCase{"hysteria2://letmein@hy2.example.com:443,500-600/?obfs=salamander"
                                      "&obfs-password=gawrgura&sni=real.example.com&insecure=0&pinSHA256=deadbeef#HY2",
                                      R"({"name":"HY2","type":"hysteria2","server":"hy2.example.com","port":"443",
                     "ports":"443,500-600","obfs":"salamander","obfs-password":"gawrgura",
                     "sni":"real.example.com","skip-cert-verify":false,
                     "fingerprint":"deadbeef","down":"","up":"","password":"letmein"})"},
                             LinkCase{"hy2://user:pass@[2001:db8::2]?sni=x#HY2v6",
                                      R"({"name":"HY2v6","type":"hysteria2","server":"2001:db8::2","port":"443",
                     "obfs":"","obfs-password":"","sni":"x","skip-cert-verify":false,
                     "fingerprint":"","down":"","up":"","password":"user:pass"})"},
                             LinkCase{"hy2+realm://tok%21en@realm.example.com:8443/my%20realm?auth=pw&stun=s1:3478"
                                      "&stun=s2:3478#REALM",
                                      R"({"name":"REALM","type":"hysteria2","server":"realm.example.com",
                     "port":"8443","obfs":"","obfs-password":"","sni":"",
                     "skip-cert-verify":false,"fingerprint":"","down":"","up":"",
                     "password":"pw","realm-opts":{"enable":true,
                     "server-url":"https://realm.example.com:8443","token":"tok!en",
                     "realm-id":"my realm","stun-servers":["s1:3478","s2:3478"]}})"},
                             LinkCase{"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@tuic.example.com:443"
                                      "?congestion_control=bbr&alpn=h3&sni=tuic.example.com&udp_relay_mode=native"
                                      "&disable_sni=1#TUIC5",
                                      R"({"name":"TUIC5","type":"tuic","server":"tuic.example.com","port":"443",
                     "udp":true,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","password":"pw",
                     "congestion-controller":"bbr","alpn":["h3"],"sni":"tuic.example.com",
                     "disable-sni":true,"udp-relay-mode":"native"})"},
                             LinkCase{"tuic://tokentext@tuic4.example.com:443#TUIC4",
                                      R"({"name":"TUIC4","type":"tuic","server":"tuic4.example.com","port":"443",
                     "udp":true,"token":"tokentext"})"},
                             LinkCase{"anytls://secret@any.example.com:8443?sni=any.example.com&insecure=1&hpkp=ab",
                                      R"({"name":"any.example.com:8443","type":"anytls","server":"any.example.com",
                     "port":"8443","username":"secret","password":"secret",
                     "sni":"any.example.com","fingerprint":"ab","skip-cert-verify":true,
                     "udp":true})"},
                             LinkCase{"http://user:pw@proxy.example.com:8080#HTTP",
                                      R"({"name":"HTTP","type":"http","server":"proxy.example.com","port":"8080",
                     "username":"user","password":"pw","skip-cert-verify":false,"tls":false})"},
                             LinkCase{"https://proxy.example.com:443",
                                      R"({"name":"proxy.example.com:443","type":"http","server":"proxy.example.com",
                     "port":"443","username":"","password":"","skip-cert-verify":false,
                     "tls":true})"},
                             // Base64 credentials of "user:pa ss".
                             LinkCase{"socks://dXNlcjpwYSBzcw==@10.0.0.2:1080#S",
                                      R"({"name":"S","type":"socks5","server":"10.0.0.2","port":"1080",
                     "username":"user","password":"pa ss","skip-cert-verify":false,"tls":false})"},
                             // Base64 of "a:b:c": three pieces leave the password empty.
                             LinkCase{"socks5h://YTpiOmM=@10.0.0.3:1080#S3",
                                      R"({"name":"S3","type":"socks5","server":"10.0.0.3","port":"1080",
                     "username":"a","password":"","skip-cert-verify":false,"tls":false})"},
                             LinkCase{"VMESS://id@caps.example.com:1?type=ws#caps",
                                      R"({"name":"caps","type":"vmess","server":"caps.example.com","port":"1",
                     "uuid":"id","udp":true,"xudp":true,"network":"ws",
                     "ws-opts":{"path":"","headers":{"User-Agent":"<UA>","Host":""}},
                     "alterId":0,"cipher":"auto"})"}));

// Ports and protocols are paired in order: the first link gives 6666 with TCP, 9998-9999 with UDP
// and x with TCP. Each pair that reads becomes a mapping of its own, named profile:port/protocol,
// so one link can fill several entries of the result.
TEST(ConvertTest, MieruGivesOneMappingPerPort) {
  // The three links go into one document so that they share a name register. Converted separately,
  // the last one would get the plain name "prof:6666/TCP" again.
  const auto got = Convert(
      "mierus://u:p@m.example.com?profile=prof&port=6666&protocol=TCP&port=9998-9999"
      "&protocol=UDP&port=x&protocol=TCP&multiplexing=MULTIPLEXING_HIGH\n"
      "mierus://u:p@m.example.com?profile=prof&port=x&protocol=TCP\n"
      "mierus://u:p@m.example.com?profile=prof&port=6666&protocol=TCP");
  // Two come from the first link, none from the second, whose only port is x, and one from the
  // third. The check is fatal because the indexes below rely on it.
  ASSERT_EQ(got.size(), 3u);
  // A single port is stored as the number 6666, whereas the URL links in LinkTest keep their
  // server port as a string.
  EXPECT_EQ(got[0], Json(R"({"name":"prof:6666/TCP","type":"mieru","server":"m.example.com",
      "transport":"TCP","udp":true,"username":"u","password":"p","port":6666,
      "multiplexing":"MULTIPLEXING_HIGH"})"));
  // A range has no single port, so the port key is absent and the text moves unchanged to
  // port-range. The multiplexing value belongs to the link and is repeated on both of its
  // mappings.
  EXPECT_EQ(got[1], Json(R"({"name":"prof:9998-9999/UDP","type":"mieru",
      "server":"m.example.com","transport":"UDP","udp":true,"username":"u","password":"p",
      "port-range":"9998-9999","multiplexing":"MULTIPLEXING_HIGH"})"));
  // The dropped entries still took their names: the second "x" is a duplicate.
  EXPECT_EQ(got[2].Find("name")->AsString(), "prof:6666/TCP-01");
}

// A skipped link is not an error by itself; the conversion fails only because nothing is left in
// the output at the end.
TEST(ConvertTest, SkipsUnknownAndMalformedLinks) {
  // The entries fail at different stages. Some never reach a converter, such as the unlisted
  // scheme or the missing "://", while others are refused inside one, such as the ws link whose ed
  // is not a number. The last entry has one port but two protocols, so they cannot be paired and
  // the whole link yields nothing.
  const char* skipped[] = {
      "wireguard://key@1.2.3.4:51820#wg",                          // not a listed scheme
      "  ss://YWVzLTEyOC1nY206dGVzdA@h:1#lead",                    // leading blank: scheme does not match
      "vmess:/single-slash",                                       // no "://"
      "ss://%zz@h:1#bad-escape",                                   // URL does not parse
      "ss://bm9jb2xvbg@h:1#nocolon",                               // decoded pair without ":"
      "ss://YWVzLTEyOC1nY206cHdAMTkyLjE2OC4wLjE6ODM4OA==#padded",  // legacy, padded
      "ssr://YTpiOmM6ZDplLz9yZW1hcmtzPVVR",                        // five pieces
      "vmess://eyJwcyI6IDUsICJhZGQiOiAiYSJ9",                      // numeric ps
      "vless://id@nohost.example.com?type=tcp#noport",             // no port: logged and dropped
      "vless://id@h.example.com:443?type=ws&ed=abc#bad-ed",
      "http://proxy.example.com#noport",
      "anytls://pw@:443",
      "mierus://u:p@m.example.com?port=1&protocol=TCP&protocol=UDP",
  };
  // Every entry is converted as its own document, so a link that unexpectedly gives a mapping is
  // reported by its own text.
  for (const char* line : skipped) {
    EXPECT_TRUE(Convert(line).empty()) << line;
    // Convert drops the error, so the conversion is run again to read the message. It is the same
    // for every entry because it describes the empty result, not the reason a link was refused.
    EXPECT_EQ(ConvertsV2Ray(line).error().Message(), "convert v2ray subscribe error: format invalid") << line;
  }
}

// One list must read the same whether it arrives as plain text or as base64, and a text that gives
// no proxy must fail rather than return an empty list.
TEST(ConvertTest, DocumentForms) {
  // CRLF endings, a blank line and an unlisted scheme sit among three good links. The carriage
  // returns have to be stripped, or they would end up in the fragment that names each proxy. The
  // third link carries "HK-01" literally, the same text that numbering gives to the second.
  const std::string plain =
      "trojan://a@t1.example.com:443#HK\r\n\r\n"
      "trojan://b@t2.example.com:443#HK\r\n"
      "trojan://c@t3.example.com:443#HK-01\r\n"
      "unknown://x\r\n";
  // Relies on every mapping having a string under name, which the three trojan links supply.
  const auto names = [](const std::vector<structure::Value>& maps) {
    std::vector<std::string> out;
    for (const auto& m : maps) out.push_back(m.Find("name")->AsString());
    return out;
  };
  const auto from_plain = Convert(plain);
  // The second "HK" is numbered to "HK-01", yet the third link still gets its literal "HK-01"
  // without a further number. The register counts the names asked for, not the numbered ones it
  // hands out.
  EXPECT_EQ(names(from_plain), (std::vector<std::string>{"HK", "HK-01", "HK-01"}));

  // The same list as one base64 block wrapped every 76 characters.
  const std::string flat = EncodeBase64(plain, Alphabet::kStd, true);
  std::string encoded;
  // Cuts pieces of 76, 76 and 8 characters, each followed by a newline; substr clamps the last
  // one. These breaks must be dropped before decoding, or the text would be taken as plain and no
  // line of it would hold "://".
  for (std::size_t i = 0; i < flat.size(); i += 76) encoded += flat.substr(i, 76) + "\n";
  // Compares whole mappings, not just names, so every field has to survive the base64 route.
  EXPECT_EQ(Convert(encoded), from_plain);

  // The inputs are empty text, lines that are blank once trailing spaces go, and links whose
  // schemes are not listed. They all reach the end of the loop with an empty output.
  for (const char* nothing : {"", "\n\n  \n", "unknown://a\nother://b"}) {
    EXPECT_EQ(ConvertsV2Ray(nothing).error().Message(), "convert v2ray subscribe error: format invalid");
  }
}

// The number suffix is padded to two digits but not limited to them, and the count lives in the
// register passed to each call.
TEST(ConvertTest, NumbersKeepCountingPastTwoDigits) {
  NameRegister names;
  // The first request for a name returns it unchanged; numbering starts with the second.
  EXPECT_EQ(uniqueName(names, "HK"), "HK");
  // Ninety-nine more requests use up "HK-01" to "HK-99", so the next one, the 101st in all, has to
  // widen to "HK-100".
  for (int i = 1; i < 100; ++i) uniqueName(names, "HK");
  EXPECT_EQ(uniqueName(names, "HK"), "HK-100");
  // An empty name is counted like any other: it comes back empty once, then as the bare suffix
  // "-01".
  EXPECT_EQ(uniqueName(names, ""), "");
  EXPECT_EQ(uniqueName(names, ""), "-01");
}

// Two functions differ only in the case of their first letter. TryDecodeBase64 is tried here on
// single fields, while tryDecodeBase64 also copes with whitespace around and inside the text.
// ConvertsV2Ray calls the second, so wrapped subscriptions depend on it.
TEST(Base64Test, FieldVariantsByLength) {
  // 6 characters: only the unpadded alphabets ("-_" is URL-safe).
  EXPECT_EQ(TryDecodeBase64("YWJj-_").value(), "abc\xfb");
  // "YWJj" gives "abc". The last two characters carry 12 bits, of which 8 form "d" and the
  // remaining 4 are dropped.
  EXPECT_EQ(TryDecodeBase64("YWJjZA").value(), "abcd");
  // 8 characters: only the padded ones, so an unpadded-looking text fails.
  EXPECT_EQ(TryDecodeBase64("YWJjZA==").value(), "abcd");
  // Seven characters are not a multiple of four, so the unpadded alphabets apply, and those do not
  // accept "=".
  EXPECT_EQ(TryDecodeBase64("YWJjZA=").error().Message(), "invalid base64-encoded string");
  // Whitespace alone counts as empty and has its own message. Within ConvertsV2Ray such an error
  // only means that the text is read as plain links.
  EXPECT_EQ(tryDecodeBase64("  \n").error().Message(), "empty base64 input");
  // The line break falls between two groups of four and there are blanks at both ends; with them
  // removed, the padded "YWJjZA==" is left.
  EXPECT_EQ(tryDecodeBase64(" YWJj\r\nZA== ").value(), "abcd");
  // Only the two characters that differ between the standard and URL-safe alphabets are swapped;
  // the letters pass through.
  EXPECT_EQ(urlSafe("a+b/c"), "a-b_c");
}

// The host is random, so only its fixed positions and the table its suffix comes from can be
// checked.
TEST(NamesTest, RandHostShapeAndUserAgent) {
  const std::string host = RandHost();
  // Has to be fatal, because the checks below index into the string and expect a suffix after
  // position 17. The prefix is three characters, "---", two characters, "-" and eight characters:
  // 3 + 3 + 2 + 1 + 8 = 17.
  ASSERT_GT(host.size(), 17u);
  EXPECT_EQ(host.substr(3, 3), "---");
  EXPECT_EQ(host[8], '-');
  // The suffix is whatever follows the 17-character prefix, so changing the length of a random
  // part shifts this offset and the two checks above.
  const std::string suffix = host.substr(17);
  EXPECT_NE(std::find(kCDNSuffixes.begin(), kCDNSuffixes.end(), suffix), kCDNSuffixes.end()) << host;

  // An agent that is already present is left alone, and no second value is added beside it.
  Header kept{{"User-Agent", {"mine"}}};
  SetUserAgent(kept);
  EXPECT_EQ(kept["User-Agent"], std::vector<std::string>{"mine"});
  // Without the header exactly one agent is filled in. It has to come from kUserAgents, since
  // Normalize recognizes only those strings; one from elsewhere would break the "<UA>"
  // expectations in LinkTest.
  Header empty;
  SetUserAgent(empty);
  // Stops the test on a wrong size, as the next line reads element 0.
  ASSERT_EQ(empty["User-Agent"].size(), 1u);
  EXPECT_NE(std::find(kUserAgents.begin(), kUserAgents.end(), empty["User-Agent"][0]), kUserAgents.end());
}

}  // namespace
}  // namespace zelk::convert
