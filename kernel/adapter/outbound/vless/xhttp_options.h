// The "xhttp-opts" record of a VLESS entry: the layout keys the server reads too, the client's
// own keys, and the connection reuse and separate download settings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/adapter/outbound/tls_options.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/xhttp/layout_options.h"

namespace zelk::outbound::vless {

// Connection reuse limits for one side. The five texts pass unchanged into xhttp::ReuseConfig,
// while the keep-alive period takes another route and becomes the keepAlive of the side's
// transport.
struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  // In seconds; it stays 0 when the key is absent, which is also the transport's value when there
  // is no reuse record at all.
  int HKeepAlivePeriod = 0;

  static constexpr std::string_view kTypeName = "XHTTPReuseSettings";
  // Binds each entry key to its member. A member added above also needs a line here to be filled
  // from the entry, and a copy in ReuseOf to reach the client.
  static constexpr auto kFields = structure::Fields(
      structure::Field("max-concurrency", &XHTTPReuseSettings::MaxConcurrency, structure::kOmitEmpty),
      structure::Field("max-connections", &XHTTPReuseSettings::MaxConnections, structure::kOmitEmpty),
      structure::Field("c-max-reuse-times", &XHTTPReuseSettings::CMaxReuseTimes, structure::kOmitEmpty),
      structure::Field("h-max-request-times", &XHTTPReuseSettings::HMaxRequestTimes, structure::kOmitEmpty),
      structure::Field("h-max-reusable-secs", &XHTTPReuseSettings::HMaxReusableSecs, structure::kOmitEmpty),
      structure::Field("h-keep-alive-period", &XHTTPReuseSettings::HKeepAlivePeriod, structure::kOmitEmpty));
};

// Every key optional: an absent one takes the main entry's value.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  // An empty text counts as absent. The main host is then used or, if that is empty too, a name
  // derived from this side's servername or server.
  std::optional<std::string> Host;
  // Replaces the main headers as a whole; the two maps are not merged.
  std::optional<std::map<std::string, std::string>> Headers;
  // Also replaces the main record as a whole, keep-alive included: if the main one has
  // h-keep-alive-period 30 and this one omits it, the download side gets 0.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  // Besides being the address to dial, it serves as the TLS name when no server name is set.
  std::optional<std::string> Server;
  std::optional<int> Port;
  // Being optional keeps an explicit false apart from an absent key, so the download side can run
  // without TLS while the main side uses it.
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  // If present but empty it hides the main server name, and the download server takes its place.
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;
  // The parsed result replaces the main side's ECH.
  std::optional<ECHOptions> ECHOpts;
  // A record that parses to nothing removes the main side's ShadowTLS for downloads; an absent
  // record keeps it. The Restls and JLS records behave alike.
  std::optional<ShadowTLSOptions> ShadowTLSOpts;
  // Parsed with the download side's resulting server name and client fingerprint.
  std::optional<RestlsOptions> RestlsOpts;
  std::optional<JLSOptions> JLSOpts;
  // Together with the three records above at most one handshake may remain after inheritance, and
  // that one requires TLS on this side.
  std::optional<RealityOptions> RealityOpts;

  static constexpr std::string_view kTypeName = "XHTTPDownloadSettings";
  static constexpr auto kFields = structure::Fields(
      structure::Field("path", &XHTTPDownloadSettings::Path, structure::kOmitEmpty),
      structure::Field("host", &XHTTPDownloadSettings::Host, structure::kOmitEmpty),
      structure::Field("headers", &XHTTPDownloadSettings::Headers, structure::kOmitEmpty),
      structure::Field("reuse-settings", &XHTTPDownloadSettings::ReuseSettings, structure::kOmitEmpty),
      structure::Field("server", &XHTTPDownloadSettings::Server, structure::kOmitEmpty),
      structure::Field("port", &XHTTPDownloadSettings::Port, structure::kOmitEmpty),
      structure::Field("tls", &XHTTPDownloadSettings::TLS, structure::kOmitEmpty),
      structure::Field("alpn", &XHTTPDownloadSettings::ALPN, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &XHTTPDownloadSettings::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &XHTTPDownloadSettings::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &XHTTPDownloadSettings::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &XHTTPDownloadSettings::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &XHTTPDownloadSettings::PrivateKey, structure::kOmitEmpty),
      structure::Field("servername", &XHTTPDownloadSettings::ServerName, structure::kOmitEmpty),
      structure::Field("client-fingerprint", &XHTTPDownloadSettings::ClientFingerprint, structure::kOmitEmpty),
      structure::Field("ech-opts", &XHTTPDownloadSettings::ECHOpts, structure::kOmitEmpty),
      structure::Field("shadow-tls-opts", &XHTTPDownloadSettings::ShadowTLSOpts, structure::kOmitEmpty),
      structure::Field("restls-opts", &XHTTPDownloadSettings::RestlsOpts, structure::kOmitEmpty),
      structure::Field("jls-opts", &XHTTPDownloadSettings::JLSOpts, structure::kOmitEmpty),
      structure::Field("reality-opts", &XHTTPDownloadSettings::RealityOpts, structure::kOmitEmpty));
};

// The layout keys come from the base and sit in the same map as the keys declared here. The base
// stays a separate type so that XHTTPConfigOf can assign that part to the client's configuration
// in one step.
struct XHTTPOptions : xhttp::LayoutOptions {
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string SessionTable;
  std::string SessionLength;
  std::string ScMinPostsIntervalMs;
  // When absent, the client gets a null reuse configuration and a keep-alive of 0.
  std::optional<XHTTPReuseSettings> ReuseSettings;
  // Its presence alone, even with no key inside, creates a separate download side and rules out
  // mode "stream-one".
  std::optional<XHTTPDownloadSettings> DownloadSettings;

  static constexpr std::string_view kTypeName = "XHTTPOptions";
  // Embed adds the base's keys to this list, so a layout key needs no line of its own here.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<xhttp::LayoutOptions>(),
      structure::Field("headers", &XHTTPOptions::Headers, structure::kOmitEmpty),
      structure::Field("no-grpc-header", &XHTTPOptions::NoGRPCHeader, structure::kOmitEmpty),
      structure::Field("session-table", &XHTTPOptions::SessionTable, structure::kOmitEmpty),
      structure::Field("session-length", &XHTTPOptions::SessionLength, structure::kOmitEmpty),
      structure::Field("sc-min-posts-interval-ms", &XHTTPOptions::ScMinPostsIntervalMs, structure::kOmitEmpty),
      structure::Field("reuse-settings", &XHTTPOptions::ReuseSettings, structure::kOmitEmpty),
      structure::Field("download-settings", &XHTTPOptions::DownloadSettings, structure::kOmitEmpty));
};

}  // namespace zelk::outbound::vless
