// The typed AnyTLS inbound "anytls": an AnyTLS server on every address of the entry's port
// list, behind its certificate, Restls, ShadowTLS or JLS, in plain text only with
// `allow-insecure`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct AnyTLSOption : BaseOption {
  std::map<std::string, std::string> Users;  // name -> password
  TLSOption TLS;
  LayerOption Layers;
  bool AllowInsecure = false;
  std::string PaddingScheme;

  static constexpr std::string_view kTypeName = "AnyTLSOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("users", &AnyTLSOption::Users, structure::kOmitEmpty),
      structure::Embed(&AnyTLSOption::TLS), structure::Embed(&AnyTLSOption::Layers),
      structure::Field("allow-insecure", &AnyTLSOption::AllowInsecure, structure::kOmitEmpty),
      structure::Field("padding-scheme", &AnyTLSOption::PaddingScheme, structure::kOmitEmpty));
  friend bool operator==(const AnyTLSOption&, const AnyTLSOption&) = default;
};

// Errors are the Base's; the server's come from Listen ("disallow using AnyTLS without
// certificates/shadow-tls/res-tls/jls/allow-insecure config", "incorrect padding scheme
// format", the security layer's).
Result<std::shared_ptr<api::InboundListener>> NewAnyTLS(AnyTLSOption option);

}  // namespace zelk::listener::typed
