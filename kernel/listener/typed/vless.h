// The typed VLESS inbound "vless": a VLESS server on every address of the entry's port list,
// in plain text only with `allow-insecure`, else behind its certificate, REALITY, Restls,
// ShadowTLS or JLS, optionally with WebSocket on `ws-path` and gRPC on `grpc-service-name`. The
// XHTTP transport and VLESS encryption are not served by this kernel: an entry that asks for
// one fails to listen.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/common/structure/value.h"
#include "kernel/api/listener.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;

  static constexpr std::string_view kTypeName = "VlessUser";
  static constexpr auto kFields = structure::Fields(
      structure::Field("username", &VlessUser::Username, structure::kOmitEmpty),
      structure::Field("uuid", &VlessUser::UUID), structure::Field("flow", &VlessUser::Flow, structure::kOmitEmpty));
  friend bool operator==(const VlessUser&, const VlessUser&) = default;
};

struct VlessOption : BaseOption {
  std::vector<VlessUser> Users;
  std::string Decryption;
  structure::Value XHTTPConfig;
  StreamServerOption Stream;

  static constexpr std::string_view kTypeName = "VlessOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("users", &VlessOption::Users),
      structure::Field("decryption", &VlessOption::Decryption, structure::kOmitEmpty),
      structure::Field("xhttp-config", &VlessOption::XHTTPConfig, structure::kOmitEmpty),
      structure::Embed(&VlessOption::Stream));
  friend bool operator==(const VlessOption&, const VlessOption&) = default;
};

// Errors are the Base's. Listen refuses: "security modes are mutually exclusive: %s", "client-auth
// requires certificate", "disallow using Vless without any
// certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config", "%s is
// unavailable in this kernel's vless inbound", the server's errors.
Result<std::shared_ptr<api::InboundListener>> NewVless(VlessOption option);

}  // namespace zelk::listener::typed
