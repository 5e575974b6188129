#include "kernel/adapter/outbound/ssh/ssh.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/ssh/client.h"

namespace zelk::outbound {

Ssh::Ssh(BaseOption base, SshOption option, std::shared_ptr<const outbound::ssh::ClientSettings> config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {
  dialer_ = option_.NewDialer(DialOptions());
}

Ssh::~Ssh() { (void)Close(); }

const std::string& Ssh::ClientVersion() const { return config_->version; }

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option) {
  auto config = std::make_shared<outbound::ssh::ClientSettings>();
  config->host = option.Server;
  config->user = option.UserName;
  config->password = option.Password;
  if (!option.PrivateKey.empty()) {
    auto key = outbound::ssh::LoadPrivateKey(option.PrivateKey, option.PrivateKeyPassphrase);
    if (!key) return Fail(std::move(key.error()));
    config->key = std::move(*key);
  }
  for (const auto& line : option.HostKey) {
    auto wire = outbound::ssh::ParseHostKey(line);
    if (!wire) return Fail(std::move(wire.error()));
    config->hostKeys.push_back(std::move(*wire));
  }
  config->hostKeyAlgorithms = fmt::format("{}", fmt::join(option.HostKeyAlgorithms, ","));
  std::mt19937_64 rng{std::random_device{}()};
  config->version = outbound::ssh::DrawClientVersion(rng);
  BaseOption base{.Name = option.Name,
                  .Addr = netio::JoinHostPort(option.Server, std::to_string(option.Port)),  // a bad port fails the dial
                  .Type = api::AdapterType::Ssh,
                  .ProviderName = option.ProviderName,
                  .UDP = false,
                  .TFO = option.TFO,
                  .MPTCP = option.MPTCP,
                  .Interface = option.Interface,
                  .RoutingMark = option.RoutingMark,
                  .Prefer = option.IPVersion};
  return std::make_shared<Ssh>(std::move(base), std::move(option), std::move(config));
}

netio::Task<Result<std::shared_ptr<outbound::ssh::Client>>> Ssh::connect(Context ctx) {
  if (!co_await c_mutex_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard guard(&c_mutex_);
  uint64_t closes = 0;
  {
    std::lock_guard lock(client_mu_);
    if (client_ && !client_->Closed()) co_return client_;
    closes = closes_;
  }
  auto conn = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!conn) co_return Fail(std::move(conn.error()));
  auto client = co_await outbound::ssh::Client::Connect(ctx, std::move(*conn), config_);
  if (!client) co_return Fail(std::move(client.error()));
  auto self = std::static_pointer_cast<Ssh>(shared_from_this());
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Watch(self, *client), boost::asio::detached);
  std::lock_guard lock(client_mu_);
  if (closes_ != closes) {  // Close came while this connect ran: it ends this client too
    (void)(*client)->Close();
    co_return Fail(Error("ssh: adapter closed", ErrorKind::kClosed));
  }
  client_ = *client;
  co_return *client;
}

netio::Task<void> Ssh::Watch(std::weak_ptr<Ssh> self, std::shared_ptr<outbound::ssh::Client> client) {
  co_await client->Wait();
  auto ssh = self.lock();
  if (!ssh) co_return;
  // The watcher alone clears the client, after any connect in progress.
  if (!co_await ssh->c_mutex_.Lock()) co_return;
  notify::AsyncMutex::Guard guard(&ssh->c_mutex_);
  std::lock_guard lock(ssh->client_mu_);
  if (ssh->client_ == client) ssh->client_.reset();
}

netio::Task<Result<api::ConnPtr>> Ssh::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto client = co_await connect(ctx);
  if (!client) co_return Fail(std::move(client.error()));
  auto host = metadata->Host.empty() && metadata->DstIP ? api::IPString(*metadata->DstIP) : metadata->Host;
  auto ch = co_await (*client)->Open(std::move(ctx), host, metadata->DstPort);
  if (!ch) co_return Fail(std::move(ch.error()));
  co_return NewConn(std::move(*ch), *this);
}

Result<void> Ssh::Close() {
  std::shared_ptr<outbound::ssh::Client> client;
  {
    std::lock_guard lock(client_mu_);
    ++closes_;
    client = client_;
  }
  if (client) return client->Close();
  return {};
}

api::ProxyInfo Ssh::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

}  // namespace zelk::outbound
