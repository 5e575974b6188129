// The Tailscale outbound: the kernel as a node of a tailnet (node.h), started by the first
// connection or DNS query that needs it. Connections leave from the node's tailnet addresses;
// destination names resolve through the tailnet's DNS, whose transport is also registered
// under the outbound's name for "tailscale://<name>" name servers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/tailscale/node.h"
#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/client.h"

namespace zelk::outbound {

struct TailscaleOption : BasicOption {
  std::string Name;
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;
  std::string StateDir;
  bool Ephemeral = false;
  bool UDP = false;
  std::optional<bool> AcceptRoutes;
  std::string ExitNode;
  std::optional<bool> ExitNodeAllowLANAccess;

  static constexpr std::string_view kTypeName = "TailscaleOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &TailscaleOption::Name),
      structure::Field("hostname", &TailscaleOption::Hostname, structure::kOmitEmpty),
      structure::Field("auth-key", &TailscaleOption::AuthKey, structure::kOmitEmpty),
      structure::Field("control-url", &TailscaleOption::ControlURL, structure::kOmitEmpty),
      structure::Field("state-dir", &TailscaleOption::StateDir, structure::kOmitEmpty),
      structure::Field("ephemeral", &TailscaleOption::Ephemeral, structure::kOmitEmpty),
      structure::Field("udp", &TailscaleOption::UDP, structure::kOmitEmpty),
      structure::Field("accept-routes", &TailscaleOption::AcceptRoutes, structure::kOmitEmpty),
      structure::Field("exit-node", &TailscaleOption::ExitNode, structure::kOmitEmpty),
      structure::Field("exit-node-allow-lan-access", &TailscaleOption::ExitNodeAllowLANAccess, structure::kOmitEmpty));
};

namespace tailscale {
// The preferences set at start: accept-routes, an "auto:" exit-node expression, and the LAN
// access when no exit node waits for the node's status.
std::optional<MaskedPrefs> BuildMaskedPrefs(const TailscaleOption& o);
// An exit node given by address or name (or a bare "auto:") is set once the node runs.
bool ExitNodeNeedsStatus(const TailscaleOption& o);
}  // namespace tailscale

class Tailscale final : public Base {
 public:
  Tailscale(BaseOption base, TailscaleOption option);
  ~Tailscale() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const api::Metadata&) override { return true; }
  Result<void> Close() override;

  // One DNS query through the node: "should have one question at least", "unsupported query
  // type: %d", the node's errors.
  netio::Task<Result<dns::Msg>> Exchange(Context ctx, dns::Msg query);
  const std::string& StateDir() const { return option_.StateDir; }

 private:
  friend Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);
  struct Init;

  netio::Task<Result<void>> start();
  netio::Task<Result<void>> ensureStarted(Context ctx);
  netio::Task<Result<void>> applyPrefs(Context ctx);
  // The tailnet address of the destination's family.
  std::optional<netio::IPAddr> localFor(const netio::IPAddr& dst);
  // Once, whoever gets there first.
  Result<void> closeNode();

  TailscaleOption option_;
  tailscale::NodePtr node_;
  resolver::ResolverPtr dns_resolver_;
  Context ctx_;
  CancelFunc cancel_;
  AsyncMutex start_lock_;
  bool start_done_ = false;  // under start_lock_
  std::optional<Error> start_err_;
  std::shared_ptr<Init> init_;
  std::atomic<bool> server_started_{false};
  std::atomic<bool> node_closed_{false};
  std::function<void()> unregister_dns_;
  std::once_flag close_once_;
};

// Errors: the state directory's ErrNotSafePath.
Result<std::shared_ptr<Tailscale>> NewTailscale(TailscaleOption option);

}  // namespace zelk::outbound
