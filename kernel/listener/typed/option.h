// The option records of the typed inbounds of the configuration's `listeners` section: the
// keys every entry has (BaseOption), per-inbound users, and the TLS and REALITY settings of
// the local proxy kinds. Each record has one field table for the inbound decoder; records
// compare member by member, which is what decides whether a running inbound is kept.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/reality/reality.h"

namespace zelk::listener::typed {

struct BaseOption {
  std::string NameStr;
  std::string Listen;  // an IP address; empty means "0.0.0.0"
  std::string Port;    // port list ("7890", "7890,7892-7893"); empty or "*": a port the system picks
  std::string SpecialRules;
  std::string SpecialProxy;
  int RoutingMark = 0;

  static constexpr std::string_view kTypeName = "BaseOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("name", &BaseOption::NameStr),
                        structure::Field("listen", &BaseOption::Listen, structure::kOmitEmpty),
                        structure::Field("port", &BaseOption::Port, structure::kOmitEmpty),
                        structure::Field("rule", &BaseOption::SpecialRules, structure::kOmitEmpty),
                        structure::Field("proxy", &BaseOption::SpecialProxy, structure::kOmitEmpty),
                        structure::Field("routing-mark", &BaseOption::RoutingMark, structure::kOmitEmpty));
  friend bool operator==(const BaseOption&, const BaseOption&) = default;
};

struct AuthUser {
  std::string Username;
  std::string Password;

  static constexpr std::string_view kTypeName = "AuthUser";
  static constexpr auto kFields = structure::Fields(structure::Field("username", &AuthUser::Username),
                                                    structure::Field("password", &AuthUser::Password));
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};
// Absent: the kernel-wide users; present and empty: no authentication.
using AuthUsers = std::optional<std::vector<AuthUser>>;

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;

  static constexpr std::string_view kTypeName = "RealityLimitFallback";
  static constexpr auto kFields = structure::Fields(
      structure::Field("after-bytes", &RealityLimitFallback::AfterBytes, structure::kOmitEmpty),
      structure::Field("bytes-per-sec", &RealityLimitFallback::BytesPerSec, structure::kOmitEmpty),
      structure::Field("burst-bytes-per-sec", &RealityLimitFallback::BurstBytesPerSec, structure::kOmitEmpty));
  friend bool operator==(const RealityLimitFallback&, const RealityLimitFallback&) = default;
};

// REALITY is on when PrivateKey is set.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;

  // The server record, field for field; cannot fail.
  reality::Config Build() const;

  static constexpr std::string_view kTypeName = "RealityConfig";
  static constexpr auto kFields = structure::Fields(
      structure::Field("dest", &RealityConfig::Dest), structure::Field("private-key", &RealityConfig::PrivateKey),
      structure::Field("short-id", &RealityConfig::ShortID),
      structure::Field("server-names", &RealityConfig::ServerNames),
      structure::Field("max-time-difference", &RealityConfig::MaxTimeDifference, structure::kOmitEmpty),
      structure::Field("proxy", &RealityConfig::Proxy, structure::kOmitEmpty),
      structure::Field("limit-fallback-upload", &RealityConfig::LimitFallbackUpload, structure::kOmitEmpty),
      structure::Field("limit-fallback-download", &RealityConfig::LimitFallbackDownload, structure::kOmitEmpty));
  friend bool operator==(const RealityConfig&, const RealityConfig&) = default;
};

// The TLS of a local proxy listener, kept flat on its entry.
struct TLSOption {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityConfig Reality;

  // The server side's record, field for field.
  config::TLSServer Build() const;
  // Which of "certificate" and "reality" are on, in this order.
  std::vector<std::string> Modes() const;

  static constexpr std::string_view kTypeName = "TLSOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("certificate", &TLSOption::Certificate, structure::kOmitEmpty),
                        structure::Field("private-key", &TLSOption::PrivateKey, structure::kOmitEmpty),
                        structure::Field("client-auth-type", &TLSOption::ClientAuthType, structure::kOmitEmpty),
                        structure::Field("client-auth-cert", &TLSOption::ClientAuthCert, structure::kOmitEmpty),
                        structure::Field("ech-key", &TLSOption::EchKey, structure::kOmitEmpty),
                        structure::Field("reality-config", &TLSOption::Reality, structure::kOmitEmpty));
  friend bool operator==(const TLSOption&, const TLSOption&) = default;
};

// The Restls layer ("res-tls"), on when Enable is; its settings are checked when the inbound
// starts listening.
struct ResTLSOption {
  bool Enable = false;
  std::string Dest;
  std::string Password;
  std::string RestlsScript;
  int64_t MinRecordLen = 0;
  uint64_t RateLimit = 0;
  std::string Proxy;

  // The server record, field for field; cannot fail.
  restls::Settings Build() const;

  static constexpr std::string_view kTypeName = "ResTLS";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &ResTLSOption::Enable), structure::Field("dest", &ResTLSOption::Dest),
      structure::Field("password", &ResTLSOption::Password),
      structure::Field("restls-script", &ResTLSOption::RestlsScript, structure::kOmitEmpty),
      structure::Field("min-record-len", &ResTLSOption::MinRecordLen, structure::kOmitEmpty),
      structure::Field("rate-limit", &ResTLSOption::RateLimit, structure::kOmitEmpty),
      structure::Field("proxy", &ResTLSOption::Proxy, structure::kOmitEmpty));
  friend bool operator==(const ResTLSOption&, const ResTLSOption&) = default;
};

// The camouflage layers a server may put in front of its TCP: ShadowTLS and JLS kept as
// written (decoded when the inbound starts listening), Restls decoded with the entry.
struct LayerOption {
  structure::Value ShadowTLS;
  std::optional<ResTLSOption> ResTLS;
  structure::Value JLSConfig;

  static constexpr std::string_view kTypeName = "LayerOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("shadow-tls", &LayerOption::ShadowTLS, structure::kOmitEmpty),
                        structure::Field("res-tls", &LayerOption::ResTLS, structure::kOmitEmpty),
                        structure::Field("jls-config", &LayerOption::JLSConfig, structure::kOmitEmpty));
  friend bool operator==(const LayerOption&, const LayerOption&) = default;

  // The names of the layers that are on, in the order "shadow-tls", "res-tls", "jls".
  std::vector<std::string> Modes() const;
  // Puts the layers that are on into `s`; a malformed ShadowTLS or JLS record's decoder error.
  Result<void> Build(config::TLSServer& s) const;
};

// What the VLESS and Trojan kinds share after their users: the WebSocket and gRPC transports,
// TLS or REALITY, the plain-text permission, the camouflage layers and the multiplex settings.
struct StreamServerOption {
  std::string WsPath;
  std::string GrpcServiceName;
  TLSOption TLS;
  bool AllowInsecure = false;
  LayerOption Layers;
  structure::Value MuxOption;

  static constexpr std::string_view kTypeName = "StreamServerOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("ws-path", &StreamServerOption::WsPath, structure::kOmitEmpty),
      structure::Field("grpc-service-name", &StreamServerOption::GrpcServiceName, structure::kOmitEmpty),
      structure::Embed(&StreamServerOption::TLS),
      structure::Field("allow-insecure", &StreamServerOption::AllowInsecure, structure::kOmitEmpty),
      structure::Embed(&StreamServerOption::Layers),
      structure::Field("mux-option", &StreamServerOption::MuxOption, structure::kOmitEmpty));
  friend bool operator==(const StreamServerOption&, const StreamServerOption&) = default;

  // The server's security record: TLS.Build() with the camouflage layers that are on.
  Result<config::TLSServer> BuildSecurity() const;
};

// The ShadowTLS layer ("shadow-tls"), decoded from the record kept as written when the inbound
// starts listening.
struct ShadowTLSHandshakeOption {
  std::string Dest;
  std::string Proxy;

  static constexpr std::string_view kTypeName = "ShadowTLSHandshakeOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("dest", &ShadowTLSHandshakeOption::Dest),
                        structure::Field("proxy", &ShadowTLSHandshakeOption::Proxy, structure::kOmitEmpty));
};
struct ShadowTLSUserOption {
  std::string Name;
  std::string Password;

  static constexpr std::string_view kTypeName = "ShadowTLSUser";
  static constexpr auto kFields =
      structure::Fields(structure::Field("name", &ShadowTLSUserOption::Name, structure::kOmitEmpty),
                        structure::Field("password", &ShadowTLSUserOption::Password, structure::kOmitEmpty));
};
struct ShadowTLSOption {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::vector<ShadowTLSUserOption> Users;
  std::optional<ShadowTLSHandshakeOption> Handshake;
  std::map<std::string, ShadowTLSHandshakeOption> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;

  static constexpr std::string_view kTypeName = "ShadowTLS";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &ShadowTLSOption::Enable),
      structure::Field("version", &ShadowTLSOption::Version, structure::kOmitEmpty),
      structure::Field("password", &ShadowTLSOption::Password, structure::kOmitEmpty),
      structure::Field("users", &ShadowTLSOption::Users, structure::kOmitEmpty),
      structure::Field("handshake", &ShadowTLSOption::Handshake, structure::kOmitEmpty),
      structure::Field("handshake-for-server-name", &ShadowTLSOption::HandshakeForServerName, structure::kOmitEmpty),
      structure::Field("strict-mode", &ShadowTLSOption::StrictMode, structure::kOmitEmpty),
      structure::Field("wildcard-sni", &ShadowTLSOption::WildcardSNI, structure::kOmitEmpty));
};
// The JLS layer ("jls-config"), decoded from the record kept as written when the inbound starts
// listening.
struct JLSUserOption {
  std::string Username;
  std::string Password;

  static constexpr std::string_view kTypeName = "JLSUser";
  static constexpr auto kFields = structure::Fields(structure::Field("username", &JLSUserOption::Username),
                                                    structure::Field("password", &JLSUserOption::Password));
};
struct JLSOption {
  bool Enable = false;
  std::vector<JLSUserOption> Users;
  std::string SNI;
  std::string Dest;
  std::vector<std::string> ALPN;
  std::string Proxy;
  uint64_t RateLimit = 0;

  static constexpr std::string_view kTypeName = "JLSConfig";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &JLSOption::Enable), structure::Field("users", &JLSOption::Users),
      structure::Field("sni", &JLSOption::SNI, structure::kOmitEmpty), structure::Field("dest", &JLSOption::Dest),
      structure::Field("alpn", &JLSOption::ALPN, structure::kOmitEmpty),
      structure::Field("proxy", &JLSOption::Proxy, structure::kOmitEmpty),
      structure::Field("rate-limit", &JLSOption::RateLimit, structure::kOmitEmpty));
};

// The layer's server settings (off when the record is absent or not enabled); the decoder's
// errors for a malformed record.
Result<shadowtls::Settings> ShadowTLSSettings(const structure::Value& layer);
// The same for a JLS record kept as written.
Result<jls::Settings> JLSSettings(const structure::Value& layer);

// A layer kept as written is on when its `enable` key says so, in any spelling and form the
// decoder would take.
bool LayerEnabled(const structure::Value& layer);
// A text setting of such a layer (key in lower case, any spelling); empty when absent.
std::string LayerText(const structure::Value& layer, std::string_view key);

// A setting of an entry that this kernel's server for the kind does not have: refused with
// "%s is unavailable in this kernel's %s inbound" (key, kind) when asked for.
struct Unserved {
  const char* key;
  bool asked;
};
Result<void> RefuseUnserved(std::initializer_list<Unserved> settings, std::string_view kind);

// At most one of certificate, REALITY and the camouflage `layers` that are on ("security modes
// are mutually exclusive: %s"), no client authentication without a certificate ("client-auth
// requires certificate"), and plain text only when allowed (`disallow` is that refusal's text).
Result<void> CheckSecurity(const TLSOption& tls, bool allowInsecure, std::string_view disallow,
                           const std::vector<std::string>& layers = {});
// CheckSecurity with the shared part's camouflage layers.
Result<void> CheckStreamServer(const StreamServerOption& o, std::string_view disallow);
// The same for a kind that serves plain text by default and no certificate of its own.
Result<void> CheckLayers(const LayerOption& layers);

// An option record as the registry sees it. Records of different kinds are never equal.
template <class Option>
class OptionConfig final : public api::InboundConfig {
 public:
  explicit OptionConfig(Option option) : option_(std::move(option)) {}
  bool Equal(const api::InboundConfig& other) const override {
    const auto* o = dynamic_cast<const OptionConfig*>(&other);
    return o != nullptr && o->option_ == option_;
  }
  std::string Name() const override { return option_.NameStr; }
  const Option& option() const { return option_; }

 private:
  Option option_;
};

}  // namespace zelk::listener::typed
