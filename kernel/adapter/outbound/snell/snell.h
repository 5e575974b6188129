// Proxies of type "snell": streams to a Snell server of protocol version 1 to 4, optionally
// under a camouflage layer, and UDP sessions (versions 3 and 4) over a stream of their own.
// Version 2, and version 4 with "reuse", take finished connections back from an idle pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/restls_plugin.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"
#include "kernel/transport/snell/pool.h"

namespace zelk::jls {
struct ClientConfig;
}
namespace zelk::restls {
struct ClientConfig;
}
namespace zelk::shadowtls {
struct ShadowTLSOption;
}

namespace zelk::outbound {

struct SnellOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  structure::Value ObfsOpts;  // decoded a second time by its mode
  std::string ClientFingerprint;

  static constexpr std::string_view kTypeName = "SnellOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &SnellOption::Name),
      structure::Field("server", &SnellOption::Server), structure::Field("port", &SnellOption::Port),
      structure::Field("psk", &SnellOption::Psk), structure::Field("udp", &SnellOption::UDP, structure::kOmitEmpty),
      structure::Field("version", &SnellOption::Version, structure::kOmitEmpty),
      structure::Field("reuse", &SnellOption::Reuse, structure::kOmitEmpty),
      structure::Field("obfs-opts", &SnellOption::ObfsOpts, structure::kOmitEmpty),
      structure::Field("client-fingerprint", &SnellOption::ClientFingerprint, structure::kOmitEmpty));
};

// The simple-obfs host when the entry names none.
inline constexpr const char* kSnellObfsDefaultHost = "bing.com";

struct SnellObfsOption {
  std::string Mode;
  std::string Host = kSnellObfsDefaultHost;

  static constexpr std::string_view kTypeName = "simpleObfsOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("mode", &SnellObfsOption::Mode, structure::kOmitEmpty),
                        structure::Field("host", &SnellObfsOption::Host, structure::kOmitEmpty));
};

struct SnellShadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 2;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};

  static constexpr std::string_view kTypeName = "shadowTLSOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("password", &SnellShadowTLSOption::Password, structure::kOmitEmpty),
      structure::Field("host", &SnellShadowTLSOption::Host),
      structure::Field("fingerprint", &SnellShadowTLSOption::Fingerprint, structure::kOmitEmpty),
      structure::Field("certificate", &SnellShadowTLSOption::Certificate, structure::kOmitEmpty),
      structure::Field("private-key", &SnellShadowTLSOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &SnellShadowTLSOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &SnellShadowTLSOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("version", &SnellShadowTLSOption::Version, structure::kOmitEmpty),
      structure::Field("alpn", &SnellShadowTLSOption::ALPN, structure::kOmitEmpty));
};

struct SnellJLSOption {
  std::string Host;
  std::string Username;
  std::string Password;
  std::optional<std::vector<std::string>> ALPN;

  static constexpr std::string_view kTypeName = "jlsOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("host", &SnellJLSOption::Host), structure::Field("username", &SnellJLSOption::Username),
      structure::Field("password", &SnellJLSOption::Password),
      structure::Field("alpn", &SnellJLSOption::ALPN, structure::kOmitEmpty));
};

// What every connection of one adapter is built from; shared with the pool's dial function,
// which may outlive the adapter.
struct SnellPlan {
  std::string addr;  // "host:port"
  std::string port;  // the port part, for the HTTP camouflage
  std::vector<std::byte> psk;
  SnellObfsOption obfs;
  std::shared_ptr<const shadowtls::ShadowTLSOption> shadowTLS;  // mode "shadow-tls"
  std::shared_ptr<const restls::ClientConfig> restls;           // mode "restls"
  std::shared_ptr<const jls::ClientConfig> jls;                 // mode "jls"
  int version = 1;
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, std::shared_ptr<const SnellPlan> plan, bool reuse);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  api::ProxyInfo ProxyInfo() const override;

  // Camouflage, cipher and request header over a stream to the server. With a header error
  // the Snell stream comes back beside the error, for the caller to close.
  struct Stream {
    snell::SnellPtr conn;
    std::optional<Error> err;
  };
  netio::Task<Stream> StreamConnContext(Context ctx, netio::ConnPtr c, api::MetadataPtr metadata);

  int Version() const { return plan_->version; }
  bool Reuse() const { return reuse_; }
  // Idle connections waiting in the reuse pool; 0 without reuse.
  size_t IdleCount() const { return pool_ ? pool_->IdleCount() : 0; }
  const SnellPlan& Plan() const { return *plan_; }

 private:
  SnellOption option_;
  std::shared_ptr<const SnellPlan> plan_;
  bool reuse_;
  std::shared_ptr<snell::Pool> pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option);

}  // namespace zelk::outbound
