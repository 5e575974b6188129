// The typed local proxy inbounds "http", "socks" and "mixed": one proxy listener (and for
// socks and mixed one SOCKS5 UDP socket) on every address of the entry's port list, with the
// entry's own users, TLS or REALITY.
#pragma once

#include <memory>

#include "kernel/api/listener.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct LocalProxyOption : BaseOption {
  AuthUsers Users;
  TLSOption TLS;

  static constexpr std::string_view kTypeName = "LocalProxyOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("users", &LocalProxyOption::Users, structure::kOmitEmpty),
      structure::Embed(&LocalProxyOption::TLS));
  friend bool operator==(const LocalProxyOption&, const LocalProxyOption&) = default;
};

struct HTTPOption : LocalProxyOption {
  static constexpr std::string_view kTypeName = "HTTPOption";
  static constexpr auto kFields = structure::Fields(structure::Embed<LocalProxyOption>());
  friend bool operator==(const HTTPOption&, const HTTPOption&) = default;
};

struct SocksOption : LocalProxyOption {
  bool UDP = true;

  static constexpr std::string_view kTypeName = "SocksOption";
  static constexpr auto kFields = structure::Fields(structure::Embed<LocalProxyOption>(),
                                                    structure::Field("udp", &SocksOption::UDP, structure::kOmitEmpty));
  friend bool operator==(const SocksOption&, const SocksOption&) = default;
};

struct MixedOption : SocksOption {
  static constexpr std::string_view kTypeName = "MixedOption";
  static constexpr auto kFields = structure::Fields(structure::Embed<SocksOption>());
  friend bool operator==(const MixedOption&, const MixedOption&) = default;
};

// Nothing is opened here; errors are the Base's.
Result<std::shared_ptr<api::InboundListener>> NewHTTP(HTTPOption option);
Result<std::shared_ptr<api::InboundListener>> NewSocks(SocksOption option);
Result<std::shared_ptr<api::InboundListener>> NewMixed(MixedOption option);

}  // namespace zelk::listener::typed
