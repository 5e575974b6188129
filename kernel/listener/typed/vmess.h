// The typed VMess inbound "vmess": a VMess server on every address of the entry's port list,
// over TCP or mKCP (UDP), plain or behind its certificate, REALITY or Restls, optionally with
// WebSocket on `ws-path` and gRPC on `grpc-service-name` or with mekya, or behind ShadowTLS or
// JLS or TLSMirror.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/tlsmirror/tlsmirror.h"
#include "kernel/listener/typed/kcp_option.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;

  static constexpr std::string_view kTypeName = "VmessUser";
  static constexpr auto kFields =
      structure::Fields(structure::Field("username", &VmessUser::Username, structure::kOmitEmpty),
                        structure::Field("uuid", &VmessUser::UUID),
                        structure::Field("alterId", &VmessUser::AlterID, structure::kOmitEmpty));
  friend bool operator==(const VmessUser&, const VmessUser&) = default;
};

struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;

  static constexpr std::string_view kTypeName = "TLSMirrorTimeSpec";
  static constexpr auto kFields = structure::Fields(
      structure::Field("base-nanoseconds", &TLSMirrorTimeSpec::BaseNanoseconds, structure::kOmitEmpty),
      structure::Field("uniform-random-multiplier-nanoseconds", &TLSMirrorTimeSpec::UniformRandomMultiplierNanoseconds,
                       structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorTimeSpec&, const TLSMirrorTimeSpec&) = default;
};
struct TLSMirrorPadding {
  bool Enabled = false;

  static constexpr std::string_view kTypeName = "TLSMirrorTransportLayerPadding";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enabled", &TLSMirrorPadding::Enabled, structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorPadding&, const TLSMirrorPadding&) = default;
};
struct TLSMirrorEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;

  static constexpr std::string_view kTypeName = "TLSMirrorConnectionEnrolment";
  static constexpr auto kFields = structure::Fields(
      structure::Field("primary-ingress-outbound", &TLSMirrorEnrolment::PrimaryIngressOutbound, structure::kOmitEmpty),
      structure::Field("primary-egress-outbound", &TLSMirrorEnrolment::PrimaryEgressOutbound, structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorEnrolment&, const TLSMirrorEnrolment&) = default;
};
// The TLSMirror layer; on when PrimaryKey is set.
struct TLSMirrorOption {
  std::string PrimaryKey;
  std::string Dest;
  std::string Proxy;
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorPadding TransportLayerPadding;
  std::optional<TLSMirrorEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;

  // The layer's settings, field for field.
  tlsmirror::Settings Build() const;

  using S = TLSMirrorOption;
  static constexpr std::string_view kTypeName = "TLSMirrorConfig";
  static constexpr auto kFields = structure::Fields(
      structure::Field("primary-key", &S::PrimaryKey, structure::kOmitEmpty),
      structure::Field("dest", &S::Dest, structure::kOmitEmpty),
      structure::Field("proxy", &S::Proxy, structure::kOmitEmpty),
      structure::Field("explicit-nonce-ciphersuites", &S::ExplicitNonceCipherSuites, structure::kOmitEmpty),
      structure::Field("defer-instance-derived-write-time", &S::DeferInstanceDerivedWriteTime, structure::kOmitEmpty),
      structure::Field("transport-layer-padding", &S::TransportLayerPadding, structure::kOmitEmpty),
      structure::Field("connection-enrolment", &S::ConnectionEnrolment, structure::kOmitEmpty),
      structure::Field("sequence-watermarking-enabled", &S::SequenceWatermarkingEnabled, structure::kOmitEmpty));
  friend bool operator==(const TLSMirrorOption&, const TLSMirrorOption&) = default;
};

struct VmessOption : BaseOption {
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TLSOption TLS;
  // Kept as written: compared, and checked for a switched-on layer when listening.
  LayerOption Layers;
  TLSMirrorOption TLSMirrorConfig;
  MekyaOption MekyaConfig;
  MKCPOption MKCPConfig;
  structure::Value MuxOption;

  static constexpr std::string_view kTypeName = "VmessOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Field("users", &VmessOption::Users),
                        structure::Field("ws-path", &VmessOption::WsPath, structure::kOmitEmpty),
                        structure::Field("grpc-service-name", &VmessOption::GrpcServiceName, structure::kOmitEmpty),
                        structure::Embed(&VmessOption::TLS), structure::Embed(&VmessOption::Layers),
                        structure::Field("tlsmirror-config", &VmessOption::TLSMirrorConfig, structure::kOmitEmpty),
                        structure::Field("mekya-config", &VmessOption::MekyaConfig, structure::kOmitEmpty),
                        structure::Field("mkcp-config", &VmessOption::MKCPConfig, structure::kOmitEmpty),
                        structure::Field("mux-option", &VmessOption::MuxOption, structure::kOmitEmpty));
  friend bool operator==(const VmessOption&, const VmessOption&) = default;
};

// Errors are the Base's. Listen refuses: "mkcp-config is unavailable in mekya", "ws and grpc
// are unavailable in mekya", "%s only supports TCP transports", "security modes are mutually exclusive: %s",
// "client-auth requires certificate", the server's errors.
Result<std::shared_ptr<api::InboundListener>> NewVmess(VmessOption option);

}  // namespace zelk::listener::typed
