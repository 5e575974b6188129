// The typed VMess inbound "vmess": a VMess server on every address of the entry's port list,
// over TCP or mKCP (UDP), plain or behind its certificate, REALITY or Restls, optionally with
// WebSocket on `ws-path` and gRPC on `grpc-service-name` or with mekya, or behind ShadowTLS or
// JLS. The TLSMirror layer is not served by this kernel: an entry that asks for it fails to
// listen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/kcp_option.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;

  static constexpr std::string_view kTypeName = "VmessUser";
  static constexpr auto kFields = structure::Fields(
      structure::Field("username", &VmessUser::Username, structure::kOmitEmpty),
      structure::Field("uuid", &VmessUser::UUID),
      structure::Field("alterId", &VmessUser::AlterID, structure::kOmitEmpty));
  friend bool operator==(const VmessUser&, const VmessUser&) = default;
};

struct VmessOption : BaseOption {
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TLSOption TLS;
  // Kept as written: compared, and checked for a switched-on layer when listening.
  LayerOption Layers;
  structure::Value TLSMirrorConfig;
  MekyaOption MekyaConfig;
  MKCPOption MKCPConfig;
  structure::Value MuxOption;

  static constexpr std::string_view kTypeName = "VmessOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("users", &VmessOption::Users),
      structure::Field("ws-path", &VmessOption::WsPath, structure::kOmitEmpty),
      structure::Field("grpc-service-name", &VmessOption::GrpcServiceName, structure::kOmitEmpty),
      structure::Embed(&VmessOption::TLS),
      structure::Embed(&VmessOption::Layers),
      structure::Field("tlsmirror-config", &VmessOption::TLSMirrorConfig, structure::kOmitEmpty),
      structure::Field("mekya-config", &VmessOption::MekyaConfig, structure::kOmitEmpty),
      structure::Field("mkcp-config", &VmessOption::MKCPConfig, structure::kOmitEmpty),
      structure::Field("mux-option", &VmessOption::MuxOption, structure::kOmitEmpty));
  friend bool operator==(const VmessOption&, const VmessOption&) = default;
};

// Errors are the Base's. Listen refuses: "mkcp-config is unavailable in mekya", "ws and grpc
// are unavailable in mekya", "%s only supports TCP transports", "security modes are mutually exclusive: %s",
// "client-auth requires certificate", "%s is unavailable in this kernel's vmess inbound", the
// server's errors.
Result<std::shared_ptr<api::InboundListener>> NewVmess(VmessOption option);

}  // namespace zelk::listener::typed
