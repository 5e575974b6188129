// The typed VLESS inbound "vless": a VLESS server on every address of the entry's port list,
// without a TLS-style layer only with `allow-insecure` or VLESS encryption (`decryption`), else
// behind its certificate, REALITY, Restls, ShadowTLS or JLS, optionally with WebSocket on
// `ws-path` and gRPC on `grpc-service-name`, or with XHTTP (`xhttp-config`) in their place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/option.h"
#include "kernel/transport/xhttp/config.h"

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

// The server side of XHTTP; on when any of path, host and mode is set.
struct XHTTPServerOption : xhttp::LayoutOptions {
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxBufferedPosts;

  bool Enabled() const { return !Path.empty() || !Host.empty() || !Mode.empty(); }
  // The transport's settings, field for field.
  xhttp::Config Build() const;

  using S = XHTTPServerOption;
  static constexpr std::string_view kTypeName = "XHTTPConfig";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<xhttp::LayoutOptions>(),
                        structure::Field("no-sse-header", &S::NoSSEHeader, structure::kOmitEmpty),
                        structure::Field("sc-stream-up-server-secs", &S::ScStreamUpServerSecs, structure::kOmitEmpty),
                        structure::Field("sc-max-buffered-posts", &S::ScMaxBufferedPosts, structure::kOmitEmpty));
  friend bool operator==(const XHTTPServerOption&, const XHTTPServerOption&) = default;
};

struct VlessOption : BaseOption {
  std::vector<VlessUser> Users;
  std::string Decryption;
  XHTTPServerOption XHTTPConfig;
  StreamServerOption Stream;

  static constexpr std::string_view kTypeName = "VlessOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Field("users", &VlessOption::Users),
                        structure::Field("decryption", &VlessOption::Decryption, structure::kOmitEmpty),
                        structure::Field("xhttp-config", &VlessOption::XHTTPConfig, structure::kOmitEmpty),
                        structure::Embed(&VlessOption::Stream));
  friend bool operator==(const VlessOption&, const VlessOption&) = default;
};

// Errors are the Base's. Listen refuses: "security modes are mutually exclusive: %s", "client-auth
// requires certificate", "disallow using Vless without any
// certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure config", "%s is
// unavailable in this kernel's vless inbound", "invaild vless decryption value: %s", "failed to
// use decryption: %w", "unsupported xhttp mode", the server's errors.
Result<std::shared_ptr<api::InboundListener>> NewVless(VlessOption option);

}  // namespace zelk::listener::typed
