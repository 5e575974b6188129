// The option sub-records that switch on a TLS variant or a camouflage layer of an outbound
// (ech-opts, reality-opts, restls-opts, shadow-tls-opts, jls-opts, tlsmirror-opts). Each turns
// into the configuration its TLS client or transport uses; an empty record means the feature
// is off (an empty optional).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/component/ech/config.h"
#include "kernel/component/tls/reality_config.h"
#include "kernel/transport/tlsmirror/config.h"

namespace zelk::outbound {

// The kFields table ties each configuration key to its member, here and in the records below. A
// new member needs its own entry there, and renaming a key changes what users must write.
struct ECHOptions {
  // While this is false, Parse returns null without looking at the other two fields.
  bool Enable = false;
  std::string Config;           // an ECHConfigList in standard padded base64
  std::string QueryServerName;  // the name whose HTTPS record carries the list

  // Null when ECH is off. Without Config the list is looked up at every connection with the
  // proxy-server resolver.
  Result<ech::ConfigPtr> Parse() const;

  static constexpr std::string_view kTypeName = "ECHOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enable", &ECHOptions::Enable, structure::kOmitEmpty),
                        structure::Field("config", &ECHOptions::Config, structure::kOmitEmpty),
                        structure::Field("query-server-name", &ECHOptions::QueryServerName, structure::kOmitEmpty));
};

// There is no separate enable flag: a non-empty PublicKey is what turns REALITY on.
struct RealityOptions {
  // URL-safe base64 without padding, unlike the ECH list above. Parse refuses it unless it decodes
  // to exactly the key length.
  std::string PublicKey;
  // Hex text, two digits to a byte. It may be shorter than the configuration's array but not
  // longer.
  std::string ShortID;
  // Passed on unchanged; it does not switch REALITY on by itself.
  bool SupportX25519MLKEM768 = false;

  // Gives an empty optional when off, and an error when the key or the short id cannot be used.
  Result<std::optional<tlsclient::RealityConfig>> Parse() const;

  static constexpr std::string_view kTypeName = "RealityOptions";
  static constexpr auto kFields = structure::Fields(
      structure::Field("public-key", &RealityOptions::PublicKey, structure::kOmitEmpty),
      structure::Field("short-id", &RealityOptions::ShortID, structure::kOmitEmpty),
      structure::Field("support-x25519mlkem768", &RealityOptions::SupportX25519MLKEM768, structure::kOmitEmpty));
};

// A Restls record checks its version hint here; the password, the record script and the
// fingerprint are checked when the caller builds the transport's configuration from Config.
struct RestlsOptions {
  // An empty password is not refused here as long as one of the other two fields is set.
  std::string Password;
  // Must be tls12 or tls13 in any letter case once one of the three fields is set.
  std::string VersionHint;
  std::string RestlsScript;

  struct Config {
    // Parse fills these by position and all are strings, so a changed order would still compile
    // and silently swap values such as password and hint.
    std::string ServerName, Password, VersionHint, Script, ClientFingerprint;
  };
  // The server name and fingerprint come from the caller because the record has no keys for them.
  // They are copied into Config, so the views need only last for the call.
  Result<std::optional<Config>> Parse(std::string_view serverName, std::string_view clientFingerprint) const;

  static constexpr std::string_view kTypeName = "RestlsOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("password", &RestlsOptions::Password, structure::kOmitEmpty),
                        structure::Field("version-hint", &RestlsOptions::VersionHint, structure::kOmitEmpty),
                        structure::Field("restls-script", &RestlsOptions::RestlsScript, structure::kOmitEmpty));
};

// Off only when the password is empty and the version is 0.
struct ShadowTLSOptions {
  std::string Password;
  // Zero stands for "not given", and Parse turns it into 2. The accepted values are 1 to 3.
  int Version = 0;

  struct Config {
    std::string Password;
    // The same value that Parse falls back to, so keep the two in step.
    int Version = 2;
  };
  // An unknown version is an error, while an empty password next to a given version is let
  // through.
  Result<std::optional<Config>> Parse() const;

  static constexpr std::string_view kTypeName = "ShadowTLSOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("password", &ShadowTLSOptions::Password, structure::kOmitEmpty),
                        structure::Field("version", &ShadowTLSOptions::Version, structure::kOmitEmpty));
};

// Username and password belong together: both empty means off, and one without the other is
// refused.
struct JLSOptions {
  std::string Username;
  std::string Password;

  struct Config {
    std::string Username, Password;  // the one user of the JLS client
  };
  // With both fields empty it gives an empty optional, so callers must check for a value as well
  // as for an error.
  Result<std::optional<Config>> Parse() const;

  static constexpr std::string_view kTypeName = "JLSOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("username", &JLSOptions::Username, structure::kOmitEmpty),
                        structure::Field("password", &JLSOptions::Password, structure::kOmitEmpty));
};

// TLSMirror: the records and the configuration they build, part by part.
struct TLSMirrorTimeSpec {
  // Both values are unsigned and in nanoseconds; for example, half a second is 500000000. They are
  // copied to the transport's type without a range check.
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;

  static constexpr std::string_view kTypeName = "TLSMirrorTimeSpec";
  static constexpr auto kFields = structure::Fields(
      structure::Field("base-nanoseconds", &TLSMirrorTimeSpec::BaseNanoseconds, structure::kOmitEmpty),
      structure::Field("uniform-random-multiplier-nanoseconds", &TLSMirrorTimeSpec::UniformRandomMultiplierNanoseconds,
                       structure::kOmitEmpty));
  // Compares member by member. TLSMirrorTrafficStep holds this type and has a defaulted comparison
  // of its own, which needs this one to exist.
  friend bool operator==(const TLSMirrorTimeSpec&, const TLSMirrorTimeSpec&) = default;
};

// A record of its own with a single switch, so the key is nested: "enabled" sits under
// "transport-layer-padding".
struct TLSMirrorTransportLayerPadding {
  bool Enabled = false;

  static constexpr std::string_view kTypeName = "TLSMirrorTransportLayerPadding";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enabled", &TLSMirrorTransportLayerPadding::Enabled, structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorTransportLayerPadding&, const TLSMirrorTransportLayerPadding&) = default;
};

// TLSMirrorOptions holds this as an optional, so a record that is present but has two empty names
// is still passed on to the transport.
struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;

  static constexpr std::string_view kTypeName = "TLSMirrorConnectionEnrolment";
  static constexpr auto kFields =
      structure::Fields(structure::Field("primary-ingress-outbound",
                                         &TLSMirrorConnectionEnrolment::PrimaryIngressOutbound, structure::kOmitEmpty),
                        structure::Field("primary-egress-outbound",
                                         &TLSMirrorConnectionEnrolment::PrimaryEgressOutbound, structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorConnectionEnrolment&, const TLSMirrorConnectionEnrolment&) = default;
};

// Value and Values are both handed on as given; nothing here chooses between them or refuses a
// header that sets both.
struct TLSMirrorTrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;

  static constexpr std::string_view kTypeName = "TLSMirrorTrafficHeader";
  static constexpr auto kFields =
      structure::Fields(structure::Field("name", &TLSMirrorTrafficHeader::Name, structure::kOmitEmpty),
                        structure::Field("value", &TLSMirrorTrafficHeader::Value, structure::kOmitEmpty),
                        structure::Field("values", &TLSMirrorTrafficHeader::Values, structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorTrafficHeader&, const TLSMirrorTrafficHeader&) = default;
};

// Both numbers are signed and are not checked here, so a negative weight or location reaches the
// transport as written.
struct TLSMirrorTrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;

  static constexpr std::string_view kTypeName = "TLSMirrorTrafficTransferCandidate";
  static constexpr auto kFields = structure::Fields(
      structure::Field("weight", &TLSMirrorTrafficTransferCandidate::Weight, structure::kOmitEmpty),
      structure::Field("goto-location", &TLSMirrorTrafficTransferCandidate::GotoLocation, structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorTrafficTransferCandidate&, const TLSMirrorTrafficTransferCandidate&) = default;
};

// One step of the traffic generator. Build copies each step field by field, so a member added here
// must also be added to that copy and to the key table, or it is lost on the way.
struct TLSMirrorTrafficStep {
  std::string Name, Host, Path, Method;
  std::vector<TLSMirrorTrafficHeader> Headers;
  // The candidates keep the order in which they were configured.
  std::vector<TLSMirrorTrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  // Held by value, so it is always present; a step that sets no wait carries two zeros.
  TLSMirrorTimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;

  static constexpr std::string_view kTypeName = "TLSMirrorTrafficStep";
  static constexpr auto kFields = structure::Fields(
      structure::Field("name", &TLSMirrorTrafficStep::Name, structure::kOmitEmpty),
      structure::Field("host", &TLSMirrorTrafficStep::Host, structure::kOmitEmpty),
      structure::Field("path", &TLSMirrorTrafficStep::Path, structure::kOmitEmpty),
      structure::Field("method", &TLSMirrorTrafficStep::Method, structure::kOmitEmpty),
      structure::Field("headers", &TLSMirrorTrafficStep::Headers, structure::kOmitEmpty),
      structure::Field("next-step", &TLSMirrorTrafficStep::NextStep, structure::kOmitEmpty),
      structure::Field("connection-ready", &TLSMirrorTrafficStep::ConnectionReady, structure::kOmitEmpty),
      structure::Field("connection-recall-exit", &TLSMirrorTrafficStep::ConnectionRecallExit, structure::kOmitEmpty),
      structure::Field("wait-time", &TLSMirrorTrafficStep::WaitTime, structure::kOmitEmpty),
      structure::Field("h2-do-not-wait-for-download-finish", &TLSMirrorTrafficStep::H2DoNotWaitForDownloadFinish,
                       structure::kOmitEmpty));
  // Covers the nested headers, candidates and wait time too, through their own comparisons.
  friend bool operator==(const TLSMirrorTrafficStep&, const TLSMirrorTrafficStep&) = default;
};

struct TLSMirrorTrafficGenerator {
  // An empty list means no generator: Build then leaves that part of the configuration unset. The
  // order of the steps is kept.
  std::vector<TLSMirrorTrafficStep> Steps;

  static constexpr std::string_view kTypeName = "TLSMirrorTrafficGenerator";
  static constexpr auto kFields =
      structure::Fields(structure::Field("steps", &TLSMirrorTrafficGenerator::Steps, structure::kOmitEmpty));
};

// The TLSMirror transport's configuration, as the VMess adapter hands it on.
using TLSMirrorConfig = tlsmirror::Config;

// The raw TLSMirror record as the user writes it, with its parts nested below it. Build turns it
// into the transport's own type, so the key names here can change without touching the transport.
struct TLSMirrorOptions {
  // The switch of the whole record: when it is empty, Build returns nothing and the other fields
  // are ignored.
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorTransportLayerPadding TransportLayerPadding;
  // Optional, so that a missing record can be told from an empty one; Build sets the transport's
  // part only when this one is present.
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
  TLSMirrorTrafficGenerator EmbeddedTrafficGenerator;
  bool SequenceWatermarkingEnabled = false;

  // Returns a plain optional and not a Result because it checks nothing: a malformed key is copied
  // on and not reported here.
  std::optional<TLSMirrorConfig> Build() const;

  static constexpr std::string_view kTypeName = "TLSMirrorOptions";
  // These keys are joined with the tables of the nested records. A wait time, for example, is
  // reached through "embedded-traffic-generator", "steps" and "wait-time".
  static constexpr auto kFields = structure::Fields(
      structure::Field("primary-key", &TLSMirrorOptions::PrimaryKey, structure::kOmitEmpty),
      structure::Field("explicit-nonce-ciphersuites", &TLSMirrorOptions::ExplicitNonceCipherSuites,
                       structure::kOmitEmpty),
      structure::Field("defer-instance-derived-write-time", &TLSMirrorOptions::DeferInstanceDerivedWriteTime,
                       structure::kOmitEmpty),
      structure::Field("transport-layer-padding", &TLSMirrorOptions::TransportLayerPadding, structure::kOmitEmpty),
      structure::Field("connection-enrolment", &TLSMirrorOptions::ConnectionEnrolment, structure::kOmitEmpty),
      structure::Field("embedded-traffic-generator", &TLSMirrorOptions::EmbeddedTrafficGenerator,
                       structure::kOmitEmpty),
      structure::Field("sequence-watermarking-enabled", &TLSMirrorOptions::SequenceWatermarkingEnabled,
                       structure::kOmitEmpty));
};

}  // namespace zelk::outbound
