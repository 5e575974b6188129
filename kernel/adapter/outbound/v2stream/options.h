// The option keys the VMess, VLESS and Trojan records share: the server, the stream network
// with its sub-records, and the certificate and security settings of the TLS layer. Each
// protocol's record embeds one of the two records below and adds its own keys.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/tls_options.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::outbound::v2stream {

// The settings under "ws-opts". As in the other records here, the decoder works from kFields, so a
// new member stays at its default until it also has an entry there.
struct WSOptions {
  std::string Path;
  // One value per name, stored with the spelling used in the record. The map compares
  // case-sensitively, so "host" and "Host" would be two entries at this stage; canonical names are
  // made later, in the WebSocket settings.
  std::map<std::string, std::string> Headers;
  // Zero when the key is absent; a given number is handed on to the WebSocket config, so 9 in the
  // record is 9 there.
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;

  static constexpr std::string_view kTypeName = "WSOptions";
  // The table has to stay below the members, because a static member's initializer can only name
  // what the class has already declared. Keys marked kOmitEmpty may be left out of a record and
  // then keep the defaults above.
  static constexpr auto kFields = structure::Fields(
      structure::Field("path", &WSOptions::Path, structure::kOmitEmpty),
      structure::Field("headers", &WSOptions::Headers, structure::kOmitEmpty),
      structure::Field("max-early-data", &WSOptions::MaxEarlyData, structure::kOmitEmpty),
      structure::Field("early-data-header-name", &WSOptions::EarlyDataHeaderName, structure::kOmitEmpty),
      structure::Field("v2ray-http-upgrade", &WSOptions::V2rayHttpUpgrade, structure::kOmitEmpty),
      structure::Field("v2ray-http-upgrade-fast-open", &WSOptions::V2rayHttpUpgradeFastOpen, structure::kOmitEmpty));
};

// The settings under "http-opts". Unlike the WebSocket record, the path is a list and each header
// name maps to a list of values.
struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;

  static constexpr std::string_view kTypeName = "HTTPOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("method", &HTTPOptions::Method, structure::kOmitEmpty),
                        structure::Field("path", &HTTPOptions::Path, structure::kOmitEmpty),
                        structure::Field("headers", &HTTPOptions::Headers, structure::kOmitEmpty));
};

// The settings under "h2-opts", with several hosts but a single path.
struct HTTP2Options {
  // Left empty by decoding when the key is missing; building the layers then puts the placeholder
  // host in, so readers of the finished layers see at least one entry.
  std::vector<std::string> Host;
  std::string Path;

  static constexpr std::string_view kTypeName = "HTTP2Options";
  static constexpr auto kFields =
      structure::Fields(structure::Field("host", &HTTP2Options::Host, structure::kOmitEmpty),
                        structure::Field("path", &HTTP2Options::Path, structure::kOmitEmpty));
};

// The settings under "grpc-opts", read when the shared gRPC client is built. Numbers that are not
// configured arrive as zero, which this record cannot tell apart from an explicit zero.
struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;  // seconds
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;

  static constexpr std::string_view kTypeName = "GrpcOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("grpc-service-name", &GrpcOptions::GrpcServiceName, structure::kOmitEmpty),
                        structure::Field("grpc-user-agent", &GrpcOptions::GrpcUserAgent, structure::kOmitEmpty),
                        structure::Field("ping-interval", &GrpcOptions::PingInterval, structure::kOmitEmpty),
                        structure::Field("max-connections", &GrpcOptions::MaxConnections, structure::kOmitEmpty),
                        structure::Field("min-streams", &GrpcOptions::MinStreams, structure::kOmitEmpty),
                        structure::Field("max-streams", &GrpcOptions::MaxStreams, structure::kOmitEmpty));
};

// The keys of all three records (Trojan embeds this one and adds "sni").
struct StreamOption : BasicOption {
  std::string Name;
  // A host name or a bare IP literal. An IPv6 address is written without brackets, since they are
  // added when the host:port address is formed.
  std::string Server;
  int Port = 0;
  bool UDP = false;
  // Free text, not an enum, because its meaning depends on the protocol: a name that the protocol
  // has no layer for ends up as plain TCP instead of failing the decode.
  std::string Network;
  // Offered in the order given on the general TLS layer. WebSocket and HTTP/2 set their own value,
  // so there this list has no effect.
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  // Independent of the four security modes that follow; it may be set together with REALITY, for
  // example.
  ECHOptions ECHOpts;
  // This and the next three are alternatives: a record that configures more than one is refused
  // when the layers are built, not while it is decoded.
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  // An empty map means not configured, but giving just one of username and password is an error.
  JLSOptions JLSOpts;
  RealityOptions RealityOpts;
  WSOptions WSOpts;
  GrpcOptions GrpcOpts;

  static constexpr std::string_view kTypeName = "StreamOption";
  // Embedding puts the base record's keys on the same level as these instead of in a nested map.
  // The name, server and port carry no kOmitEmpty, unlike the other keys listed here.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &StreamOption::Name),
      structure::Field("server", &StreamOption::Server), structure::Field("port", &StreamOption::Port),
      structure::Field("udp", &StreamOption::UDP, structure::kOmitEmpty),
      structure::Field("network", &StreamOption::Network, structure::kOmitEmpty),
      structure::Field("alpn", &StreamOption::ALPN, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &StreamOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &StreamOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("fingerprint", &StreamOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &StreamOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &StreamOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("client-fingerprint", &StreamOption::ClientFingerprint, structure::kOmitEmpty),
      structure::Field("ech-opts", &StreamOption::ECHOpts, structure::kOmitEmpty),
      structure::Field("shadow-tls-opts", &StreamOption::ShadowTLSOpts, structure::kOmitEmpty),
      structure::Field("restls-opts", &StreamOption::RestlsOpts, structure::kOmitEmpty),
      structure::Field("jls-opts", &StreamOption::JLSOpts, structure::kOmitEmpty),
      structure::Field("reality-opts", &StreamOption::RealityOpts, structure::kOmitEmpty),
      structure::Field("ws-opts", &StreamOption::WSOpts, structure::kOmitEmpty),
      structure::Field("grpc-opts", &StreamOption::GrpcOpts, structure::kOmitEmpty));
};

// VMess and VLESS: the TLS switch, the server name and the two HTTP networks on top.
struct TLSStreamOption : StreamOption {
  // Off unless the record says otherwise. A security mode such as REALITY or JLS configured while
  // this is off makes construction fail. The record Trojan embeds has no such switch, as its TLS
  // is always on.
  bool TLS = false;
  // When empty, the general TLS layer uses the server's host, and the WebSocket layer takes the
  // Host header if there is one.
  std::string ServerName;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;

  static constexpr std::string_view kTypeName = "TLSStreamOption";
  // Embedding is chained: StreamOption brings in BasicOption in turn, so one flat YAML map fills
  // all three levels. A key added to StreamOption therefore reaches VMess and VLESS without a
  // change here.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<StreamOption>(), structure::Field("tls", &TLSStreamOption::TLS, structure::kOmitEmpty),
      structure::Field("servername", &TLSStreamOption::ServerName, structure::kOmitEmpty),
      structure::Field("http-opts", &TLSStreamOption::HTTPOpts, structure::kOmitEmpty),
      structure::Field("h2-opts", &TLSStreamOption::HTTP2Opts, structure::kOmitEmpty));
};

}  // namespace zelk::outbound::v2stream
