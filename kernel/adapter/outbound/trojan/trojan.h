// The Trojan outbound: the Trojan request over the shared stream layers (always TLS or one
// of its look-alikes; networks ws, grpc, else TCP), optionally inside a Shadowsocks stream,
// and UDP in the Trojan framing over such a stream.
#pragma once

#include <memory>
#include <string>

#include "kernel/adapter/outbound/v2stream/adapter.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::shadowsocks::core {
class Cipher;
}

namespace zelk::outbound {

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;  // empty: AES-128-GCM
  std::string Password;

  static constexpr std::string_view kTypeName = "TrojanSSOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enabled", &TrojanSSOption::Enabled, structure::kOmitEmpty),
                        structure::Field("method", &TrojanSSOption::Method, structure::kOmitEmpty),
                        structure::Field("password", &TrojanSSOption::Password, structure::kOmitEmpty));
};

struct TrojanOption : v2stream::StreamOption {
  std::string Password;
  std::string SNI;
  TrojanSSOption SSOpts;

  static constexpr std::string_view kTypeName = "TrojanOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<v2stream::StreamOption>(), structure::Field("password", &TrojanOption::Password),
      structure::Field("sni", &TrojanOption::SNI, structure::kOmitEmpty),
      structure::Field("ss-opts", &TrojanOption::SSOpts, structure::kOmitEmpty));
};

class Trojan final : public v2stream::StreamAdapter {
 public:
  Trojan(BaseOption base, TrojanOption option);

  // The option as amended by the constructor ("sni" filled in).
  const TrojanOption& Option() const { return option_; }
  const trojan::Key& HexPassword() const { return hex_password_; }
  bool HasShadowsocks() const { return ss_cipher_ != nullptr; }

 private:
  friend Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);
  Result<void> Init();

  netio::Task<Result<netio::ConnPtr>> streamConnContext(Context ctx, netio::ConnPtr conn,
                                                        api::MetadataPtr metadata) override;
  Result<netio::PacketConnPtr> NewPacket(netio::ConnPtr conn, api::MetadataPtr metadata) override;

  TrojanOption option_;
  trojan::Key hex_password_;
  std::shared_ptr<const zelk::shadowsocks::core::Cipher> ss_cipher_;
};

// Errors: the security options', the mutual exclusion of the modes, "empty password" for an
// enabled Shadowsocks layer without one, and the cipher lookup's.
Result<std::shared_ptr<Trojan>> NewTrojan(TrojanOption option);

}  // namespace zelk::outbound
