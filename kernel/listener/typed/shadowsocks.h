// The typed Shadowsocks inbound "shadowsocks": a Shadowsocks server (TCP, and UDP unless `udp`
// is false) on every address of the entry's port list, its TCP optionally behind simple-obfs,
// ShadowTLS, Restls or JLS, or carried by kcptun on UDP (`kcp-tun`) in place of its TCP.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/kcp_option.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

struct ShadowSocksOption : BaseOption {
  std::string Password;
  std::string Cipher;
  bool UDP = true;
  // Kept as written: compared, and checked for a switched-on layer when listening.
  structure::Value MuxOption;
  LayerOption Layers;
  std::optional<KcpTunOption> KcpTun;
  structure::Value SimpleObfs;

  static constexpr std::string_view kTypeName = "ShadowSocksOption";
  static constexpr auto kFields =
      structure::Fields(structure::Embed<BaseOption>(), structure::Field("password", &ShadowSocksOption::Password),
                        structure::Field("cipher", &ShadowSocksOption::Cipher),
                        structure::Field("udp", &ShadowSocksOption::UDP, structure::kOmitEmpty),
                        structure::Field("mux-option", &ShadowSocksOption::MuxOption, structure::kOmitEmpty),
                        structure::Embed(&ShadowSocksOption::Layers),
                        structure::Field("kcp-tun", &ShadowSocksOption::KcpTun, structure::kOmitEmpty),
                        structure::Field("simple-obfs", &ShadowSocksOption::SimpleObfs, structure::kOmitEmpty));
  friend bool operator==(const ShadowSocksOption&, const ShadowSocksOption&) = default;
};

// Errors are the Base's; the server's come from Listen ("cipher not supported", "shadow-tls
// is unavailable in this kernel" and the like for a switched-on layer, listen errors).
Result<std::shared_ptr<api::InboundListener>> NewShadowSocks(ShadowSocksOption option);

}  // namespace zelk::listener::typed
