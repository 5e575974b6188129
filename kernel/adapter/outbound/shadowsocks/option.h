// The option records of a Shadowsocks proxy entry and of its plugins. "plugin-opts" is kept
// as it came and decoded a second time, into the record of the plugin "plugin" names, with
// the plugin decoder (lenient, keys not rewritten).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/restls_plugin.h"
#include "kernel/adapter/outbound/tls_options.h"
#include "kernel/common/structure/value.h"

namespace zelk::outbound::shadowsocks {

// The host the camouflage plugins show when their settings name none.
inline constexpr const char* kDefaultObfsHost = "bing.com";

// The whole proxy entry. Plugin decides which of the records below PluginOpts is decoded into, so
// the options cannot be checked until the name is known.
struct ShadowSocksOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  // BuildPlugin knows "obfs", "v2ray-plugin", "gost-plugin", "restls", "jls", "shadow-tls" and
  // "kcptun". Another name is no error there: it yields a default Plugin.
  std::string Plugin;
  // Kept untyped because its shape depends on Plugin: "mode" is a camouflage mode for "obfs" but a
  // kcptun setting for "kcptun".
  structure::Value PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  // Belongs to the entry and not to plugin-opts; the shadow-tls, restls and jls builders take it
  // from here.
  std::string ClientFingerprint;

  static constexpr std::string_view kTypeName = "ShadowSocksOption";
  // Ties each key of the entry to its member, with BasicOption's keys alongside. A new member
  // needs its own line here before an entry can set it.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &ShadowSocksOption::Name),
      structure::Field("server", &ShadowSocksOption::Server), structure::Field("port", &ShadowSocksOption::Port),
      structure::Field("password", &ShadowSocksOption::Password),
      structure::Field("cipher", &ShadowSocksOption::Cipher),
      structure::Field("udp", &ShadowSocksOption::UDP, structure::kOmitEmpty),
      structure::Field("plugin", &ShadowSocksOption::Plugin, structure::kOmitEmpty),
      structure::Field("plugin-opts", &ShadowSocksOption::PluginOpts, structure::kOmitEmpty),
      structure::Field("udp-over-tcp", &ShadowSocksOption::UDPOverTCP, structure::kOmitEmpty),
      structure::Field("udp-over-tcp-version", &ShadowSocksOption::UDPOverTCPVersion, structure::kOmitEmpty),
      structure::Field("client-fingerprint", &ShadowSocksOption::ClientFingerprint, structure::kOmitEmpty));
};

// Settings for the "obfs" plugin.
struct simpleObfsOption {
  // Has to be "tls" or "http". The key is marked kOmitEmpty, but BuildPlugin still refuses an
  // entry without it, as the empty text is neither of the two.
  std::string Mode;
  // Used by both modes. The port shown in "http" mode is not set here; ApplyPlugin takes it from
  // the server address.
  std::string Host = kDefaultObfsHost;

  static constexpr std::string_view kTypeName = "simpleObfsOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("mode", &simpleObfsOption::Mode, structure::kOmitEmpty),
                        structure::Field("host", &simpleObfsOption::Host, structure::kOmitEmpty));
};

// The keys v2ray-plugin and gost-plugin share.
struct websocketObfsOption {
  // Both plugin builders accept only "websocket" and report other values as an obfs mode error.
  std::string Mode;
  std::string Host = kDefaultObfsHost;
  std::string Path;
  // Switches the TLS members on. While it is false, WebsocketSettings leaves out the ECH,
  // fingerprint, certificate, key and verification settings, and ech-opts is not even parsed.
  bool TLS = false;
  // Still in option form; WebsocketSettings parses it, and a parse error there fails the whole
  // plugin.
  ECHOptions ECHOpts;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // Header name to value. A map holds one value for each name, so a header cannot be repeated.
  std::map<std::string, std::string> Headers;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  // On by default, so an entry has to set "mux" to false to do without it.
  bool Mux = true;

  static constexpr std::string_view kTypeName = "websocketObfsOption";
  // Only "mode" lacks kOmitEmpty here, unlike in simpleObfsOption, where it is marked as well.
  static constexpr auto kFields = structure::Fields(
      structure::Field("mode", &websocketObfsOption::Mode),
      structure::Field("host", &websocketObfsOption::Host, structure::kOmitEmpty),
      structure::Field("path", &websocketObfsOption::Path, structure::kOmitEmpty),
      structure::Field("tls", &websocketObfsOption::TLS, structure::kOmitEmpty),
      structure::Field("ech-opts", &websocketObfsOption::ECHOpts, structure::kOmitEmpty),
      structure::Field("fingerprint", &websocketObfsOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &websocketObfsOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &websocketObfsOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("headers", &websocketObfsOption::Headers, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &websocketObfsOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &websocketObfsOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("mux", &websocketObfsOption::Mux, structure::kOmitEmpty));
};

// Adds the two HTTP upgrade switches that only v2ray-plugin has. V2rayPlugin copies them itself,
// because WebsocketSettings sees just the shared base.
struct v2rayObfsOption : websocketObfsOption {
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  static constexpr std::string_view kTypeName = "v2rayObfsOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<websocketObfsOption>(),
      structure::Field("v2ray-http-upgrade", &v2rayObfsOption::V2rayHttpUpgrade, structure::kOmitEmpty),
      structure::Field("v2ray-http-upgrade-fast-open", &v2rayObfsOption::V2rayHttpUpgradeFastOpen,
                       structure::kOmitEmpty));
};

// Has no keys of its own, but is a separate type so that decoding gost-plugin options works with a
// record of that name.
struct gostObfsOption : websocketObfsOption {
  static constexpr std::string_view kTypeName = "gostObfsOption";
  // Restated on purpose: without these two members the type would inherit those of
  // websocketObfsOption, its type name included.
  static constexpr auto kFields = structure::Fields(structure::Embed<websocketObfsOption>());
};

// Settings for the "shadow-tls" plugin. ShadowTLSPlugin copies them one by one and adds the
// entry's ClientFingerprint, so a new member needs a line there too.
struct shadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  // An entry that gives no version gets 2. ShadowTLSPlugin passes the number on without checking
  // its range.
  int Version = 2;
  // An optional keeps a missing list apart from an empty one: the two defaults replace only a
  // missing list, while an empty one is passed on empty.
  std::optional<std::vector<std::string>> ALPN;  // absent: "h2", "http/1.1"

  static constexpr std::string_view kTypeName = "shadowTLSOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("password", &shadowTLSOption::Password, structure::kOmitEmpty),
                        structure::Field("host", &shadowTLSOption::Host),
                        structure::Field("fingerprint", &shadowTLSOption::Fingerprint, structure::kOmitEmpty),
                        structure::Field("certificate", &shadowTLSOption::Certificate, structure::kOmitEmpty),
                        structure::Field("private-key", &shadowTLSOption::PrivateKey, structure::kOmitEmpty),
                        structure::Field("skip-cert-verify", &shadowTLSOption::SkipCertVerify, structure::kOmitEmpty),
                        structure::Field("name-cert-verify", &shadowTLSOption::NameCertVerify, structure::kOmitEmpty),
                        structure::Field("version", &shadowTLSOption::Version, structure::kOmitEmpty),
                        structure::Field("alpn", &shadowTLSOption::ALPN, structure::kOmitEmpty));
};

// Settings for the "jls" plugin. Host, username and password are declared without kOmitEmpty; only
// "alpn" has it.
struct jlsOption {
  std::string Host;
  std::string Username;
  std::string Password;
  // A plain vector, so a missing list and an empty one look the same. JlsPlugin hands on no list
  // in both cases, which leaves the choice to the jls client configuration.
  std::vector<std::string> ALPN;

  static constexpr std::string_view kTypeName = "jlsOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("host", &jlsOption::Host), structure::Field("username", &jlsOption::Username),
                        structure::Field("password", &jlsOption::Password),
                        structure::Field("alpn", &jlsOption::ALPN, structure::kOmitEmpty));
};

// Settings for the "kcptun" plugin. The zeros and empty texts mean that the entry gave nothing;
// KcptunConfig copies them as they are, so real defaults are not chosen here.
struct kcpTunOption {
  std::string Key, Crypt, Mode;
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0, DataShard = 0,
      ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  // NC is the one member that changes its name on the way: KcptunConfig stores it as NoCongestion.
  int NoDelay = 0, Interval = 0, Resend = 0, NC = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0, FrameSize = 0,
      StreamBuf = 0, KeepAlive = 0;

  static constexpr std::string_view kTypeName = "kcpTunOption";
  // These keys are written without hyphens, "autoexpire" and not "auto-expire", unlike those of
  // the other records. As the decoder does not rewrite keys, an entry must use exactly this
  // spelling.
  static constexpr auto kFields =
      structure::Fields(structure::Field("key", &kcpTunOption::Key, structure::kOmitEmpty),
                        structure::Field("crypt", &kcpTunOption::Crypt, structure::kOmitEmpty),
                        structure::Field("mode", &kcpTunOption::Mode, structure::kOmitEmpty),
                        structure::Field("conn", &kcpTunOption::Conn, structure::kOmitEmpty),
                        structure::Field("autoexpire", &kcpTunOption::AutoExpire, structure::kOmitEmpty),
                        structure::Field("scavengettl", &kcpTunOption::ScavengeTTL, structure::kOmitEmpty),
                        structure::Field("mtu", &kcpTunOption::MTU, structure::kOmitEmpty),
                        structure::Field("ratelimit", &kcpTunOption::RateLimit, structure::kOmitEmpty),
                        structure::Field("sndwnd", &kcpTunOption::SndWnd, structure::kOmitEmpty),
                        structure::Field("rcvwnd", &kcpTunOption::RcvWnd, structure::kOmitEmpty),
                        structure::Field("datashard", &kcpTunOption::DataShard, structure::kOmitEmpty),
                        structure::Field("parityshard", &kcpTunOption::ParityShard, structure::kOmitEmpty),
                        structure::Field("dscp", &kcpTunOption::DSCP, structure::kOmitEmpty),
                        structure::Field("nocomp", &kcpTunOption::NoComp, structure::kOmitEmpty),
                        structure::Field("acknodelay", &kcpTunOption::AckNodelay, structure::kOmitEmpty),
                        structure::Field("nodelay", &kcpTunOption::NoDelay, structure::kOmitEmpty),
                        structure::Field("interval", &kcpTunOption::Interval, structure::kOmitEmpty),
                        structure::Field("resend", &kcpTunOption::Resend, structure::kOmitEmpty),
                        structure::Field("nc", &kcpTunOption::NC, structure::kOmitEmpty),
                        structure::Field("sockbuf", &kcpTunOption::SockBuf, structure::kOmitEmpty),
                        structure::Field("smuxver", &kcpTunOption::SmuxVer, structure::kOmitEmpty),
                        structure::Field("smuxbuf", &kcpTunOption::SmuxBuf, structure::kOmitEmpty),
                        structure::Field("framesize", &kcpTunOption::FrameSize, structure::kOmitEmpty),
                        structure::Field("streambuf", &kcpTunOption::StreamBuf, structure::kOmitEmpty),
                        structure::Field("keepalive", &kcpTunOption::KeepAlive, structure::kOmitEmpty));
};

}  // namespace zelk::outbound::shadowsocks
