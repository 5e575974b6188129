// The typed Trojan inbound "trojan": a Trojan server on every address of the entry's port
// list, behind its certificate, REALITY, Restls, ShadowTLS or JLS, in plain text only with
// `allow-insecure`. WebSocket is served on `ws-path`, gRPC on `grpc-service-name` and the
// Shadowsocks layer on `ss-option`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct TrojanUser {
  std::string Username;
  std::string Password;

  static constexpr std::string_view kTypeName = "TrojanUser";
  static constexpr auto kFields =
      structure::Fields(structure::Field("username", &TrojanUser::Username, structure::kOmitEmpty),
                        structure::Field("password", &TrojanUser::Password));
  friend bool operator==(const TrojanUser&, const TrojanUser&) = default;
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;

  static constexpr std::string_view kTypeName = "TrojanSSOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enabled", &TrojanSSOption::Enabled, structure::kOmitEmpty),
                        structure::Field("method", &TrojanSSOption::Method, structure::kOmitEmpty),
                        structure::Field("password", &TrojanSSOption::Password, structure::kOmitEmpty));
  friend bool operator==(const TrojanSSOption&, const TrojanSSOption&) = default;
};

struct TrojanOption : BaseOption {
  std::vector<TrojanUser> Users;
  StreamServerOption Stream;
  TrojanSSOption SSOption;

  static constexpr std::string_view kTypeName = "TrojanOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Field("users", &TrojanOption::Users),
                        structure::Embed(&TrojanOption::Stream),
                        structure::Field("ss-option", &TrojanOption::SSOption, structure::kOmitEmpty));
  friend bool operator==(const TrojanOption&, const TrojanOption&) = default;
};

// Errors are the Base's. Listen refuses as the VLESS kind does, with "disallow using Trojan
// without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config".
Result<std::shared_ptr<api::InboundListener>> NewTrojan(TrojanOption option);

}  // namespace zelk::listener::typed
