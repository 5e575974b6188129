// Proxies of type "mieru": TCP streams and UDP (associated over a stream of its own) through a
// mieru server over TCP, authenticated by user name and password. The mieru client is started
// at the first dial and again after Close.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/mieru/client.h"

namespace zelk::outbound {

struct MieruOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;

  static constexpr std::string_view kTypeName = "MieruOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &MieruOption::Name),
      structure::Field("server", &MieruOption::Server),
      structure::Field("port", &MieruOption::Port, structure::kOmitEmpty),
      structure::Field("port-range", &MieruOption::PortRange, structure::kOmitEmpty),
      structure::Field("transport", &MieruOption::Transport),
      structure::Field("udp", &MieruOption::UDP, structure::kOmitEmpty),
      structure::Field("username", &MieruOption::UserName), structure::Field("password", &MieruOption::Password),
      structure::Field("multiplexing", &MieruOption::Multiplexing, structure::kOmitEmpty),
      structure::Field("handshake-mode", &MieruOption::HandshakeMode, structure::kOmitEmpty),
      structure::Field("traffic-pattern", &MieruOption::TrafficPattern, structure::kOmitEmpty));
};

// The first failing check, with the texts of the option record's rules.
Result<void> validateMieruOption(const MieruOption& option);
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option, std::unique_ptr<mieru::Client> client);

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  Result<void> Close() override;
  bool SupportUOT() const override { return true; }
  api::ProxyInfo ProxyInfo() const override;
  bool ClientRunning() const { return client_->IsRunning(); }

 private:
  Result<void> ensureClientIsRunning();

  MieruOption option_;
  std::unique_ptr<mieru::Client> client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option);

}  // namespace zelk::outbound
