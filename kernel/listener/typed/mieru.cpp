/*
 * Runs a mieru server as a typed inbound. NewMieru checks the option record and translates it into
 * a server configuration, so a bad setting is refused before an object exists. Open starts a
 * server from a copy of that configuration and routes each accepted session to the mieru handler
 * with the tunnel. One mutex guards the server pointer, which is null until the first Open and
 * stays set after Close.
 */
#include "kernel/listener/typed/mieru.h"

#include <mutex>

#include "kernel/listener/mieru/handle.h"
#include "kernel/listener/typed/inbound.h"
#include "kernel/transport/mieru/server.h"

namespace zelk::listener::typed {
namespace {

// Reports the first problem only, in the order transport, users, traffic pattern. The transport
// comparison is case-sensitive, so "tcp" is refused. UDP passes here and fails only when the
// server is started.
Result<void> ValidateMieru(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error("transport must be TCP or UDP"));
  if (o.Users.empty()) return Fail(Error("users is empty"));
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Fail(Error("username is empty"));
    if (password.empty()) return Fail(Error("password is empty"));
  }
  if (!o.TrafficPattern.empty()) {
    return Failf("failed to decode traffic pattern {:?}: {}", o.TrafficPattern,
                 Error("traffic patterns are not available in this kernel's mieru server"));
  }
  return {};
}

Result<zelk::mieru::ServerConfig> BuildMieruServerConfig(const MieruOption& o) {
  if (auto r = ValidateMieru(o); !r) return Failf("failed to validate mieru option: {}", r.error());
  // An empty port is legal in BaseOption, where the system then picks one, but this kind needs an
  // explicit port. The check after parsing covers a list that yields no range.
  if (o.Port.empty()) return Fail(Error("port is not set"));
  auto ranges = ParsePortList(o.Port);
  if (!ranges) return Fail(ranges.error());
  if (ranges->empty()) return Fail(Error("port is not set"));
  zelk::mieru::ServerConfig c;
  for (const PortRange& r : *ranges) {
    // A single port is written plainly and a wider range with a hyphen: "7000,8000-8002" gives the
    // bindings "7000" and "8000-8002", both with the entry's transport.
    c.bindings.push_back(
        {r.Start == r.End ? std::to_string(r.Start) : fmt::format("{}-{}", r.Start, r.End), o.Transport});
  }
  for (const auto& [name, password] : o.Users) c.profile.users.push_back({name, password});
  c.profile.userHintIsMandatory = o.UserHintIsMandatory;
  c.host = o.Listen;
  return c;
}

class Mieru final : public Inbound<MieruOption> {
 public:
  Mieru(std::shared_ptr<OptionConfig<MieruOption>> config, Base base, zelk::mieru::ServerConfig server)
      : Inbound(std::move(config), std::move(base)), server_config_(std::move(server)) {}
  ~Mieru() override { (void)Close(); }

  std::string Address() const override {
    std::lock_guard lock(mu_);
    return server_ ? fmt::format("{}", fmt::join(server_->Addresses(), ",")) : std::string();
  }
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    // Closing before the first Open, or a second time, succeeds without doing anything.
    if (!server_ || !server_->IsRunning()) return {};
    return server_->Stop();
  }

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    std::lock_guard lock(mu_);
    // A repeated Open on a running server keeps it and its sockets.
    if (server_ && server_->IsRunning()) return {};
    // Copied because the server takes its configuration by move; the stored one must survive for
    // an Open after Close.
    zelk::mieru::ServerConfig cfg = server_config_;
    std::shared_ptr<zelk::listener::inbound::ListenConfig> lc = base_.ListenConfig(ex);
    // The hook makes the server's sockets go through the entry's listen settings. It holds the
    // shared pointer, so those settings live as long as the hook.
    cfg.listen = [lc](const std::string& address) { return lc->Listen(Context::Background(), "tcp", address); };
    server_ = std::make_unique<zelk::mieru::Server>(std::move(cfg));
    auto additions = base_.Additions();
    // Tunnel and additions are captured by value because sessions arrive after Open has returned.
    auto r = server_->Start(ex, [tunnel, additions](zelk::mieru::Accepted a) {
      return listener::mieru::Handle(std::move(a.session), tunnel, std::move(a.request), additions);
    });
    if (!r) return Failf("failed to start mieru server: {}", r.error());
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Mieru[{}] proxy listening at: {}", Name(), RawAddress());
  }

 private:
  zelk::mieru::ServerConfig server_config_;
  mutable std::mutex mu_;
  std::unique_ptr<zelk::mieru::Server> server_;
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewMieru(MieruOption option) {
  auto base = Base::New(option);
  if (!base) return Fail(base.error());
  // Both the base and the server configuration read the option, so they must be built before it is
  // moved into the config record below. Base errors pass unchanged; these get a prefix.
  auto server = BuildMieruServerConfig(option);
  if (!server) return Failf("failed to build mieru server config: {}", server.error());
  auto config = std::make_shared<OptionConfig<MieruOption>>(std::move(option));
  return std::shared_ptr<api::InboundListener>(
      std::make_shared<Mieru>(std::move(config), std::move(*base), std::move(*server)));
}

}  // namespace zelk::listener::typed
