// The SSH outbound: TCP connections as direct-tcpip channels of one SSH client connection per
// adapter, made on the first dial and again after it ends. No UDP.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/common/net/notify/notify.h"

namespace zelk::outbound::ssh {
class Client;
struct ClientSettings;
}  // namespace zelk::outbound::ssh

namespace zelk::outbound {

struct SshOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;  // PEM text, or the path of a key file
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;  // authorized-keys lines
  std::vector<std::string> HostKeyAlgorithms;

  static constexpr std::string_view kTypeName = "SshOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &SshOption::Name),
      structure::Field("server", &SshOption::Server), structure::Field("port", &SshOption::Port),
      structure::Field("username", &SshOption::UserName),
      structure::Field("password", &SshOption::Password, structure::kOmitEmpty),
      structure::Field("private-key", &SshOption::PrivateKey, structure::kOmitEmpty),
      structure::Field("private-key-passphrase", &SshOption::PrivateKeyPassphrase, structure::kOmitEmpty),
      structure::Field("host-key", &SshOption::HostKey, structure::kOmitEmpty),
      structure::Field("host-key-algorithms", &SshOption::HostKeyAlgorithms, structure::kOmitEmpty));
};

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, std::shared_ptr<const outbound::ssh::ClientSettings> config);
  ~Ssh() override;

  // A new channel to the metadata's remote address on the shared client connection.
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // Ends the current client connection, if any, and one a connect under way makes; the next
  // dial connects again.
  Result<void> Close() override;
  api::ProxyInfo ProxyInfo() const override;

  // The client version text drawn for this adapter.
  const std::string& ClientVersion() const;

 private:
  netio::Task<Result<std::shared_ptr<outbound::ssh::Client>>> connect(Context ctx);
  static netio::Task<void> Watch(std::weak_ptr<Ssh> self, std::shared_ptr<outbound::ssh::Client> client);

  SshOption option_;
  std::shared_ptr<const outbound::ssh::ClientSettings> config_;
  notify::AsyncMutex c_mutex_;  // held over a whole connect
  std::mutex client_mu_;        // guards client_ for the instant of a read or write
  std::shared_ptr<outbound::ssh::Client> client_;
  uint64_t closes_ = 0;  // guarded by client_mu_: a connect that began before a Close keeps no client
};

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option);

}  // namespace zelk::outbound
