// The kernel's connection dispatcher. Every connection and datagram the inbounds accept is
// handed here; the tunnel fixes its metadata, maps fake and mapped addresses back to host
// names, applies hosts entries, sniffs the domain when sniffing is on, chooses a proxy (the
// special proxy, the mode, or the rules), dials it with bounded retry, wraps it in a
// statistics tracker and relays until either side ends. UDP datagrams are grouped by source
// into NAT entries served by a fixed set of worker queues.
//
// The state it works from (status, modes, rules, proxies, providers, sniffer) is replaced
// whole by the configuration apply and published as atomically swapped references to
// immutable maps and lists: a connection loads what it needs once and keeps it for as long
// as it uses it, so it never sees half an update and never waits for one. The writers share
// one lock (also taken by the merged-proxy view); no path holds a lock across a suspension.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/api/adapters.h"
#include "kernel/api/metadata.h"
#include "kernel/api/provider/provider.h"
#include "kernel/api/rule.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/utils/callback.h"
#include "kernel/component/process/process.h"
#include "kernel/component/statistic/manager.h"
#include "kernel/context/conn.h"
#include "kernel/tunnel/channel.h"
#include "kernel/tunnel/retry.h"
#include "kernel/tunnel/services.h"

namespace zelk::tunnel {

// How a proxy is chosen for a connection.
enum class TunnelMode : int32_t {
  Global = 0,  // every connection goes to the proxy named GLOBAL
  Rule = 1,    // the rules choose
  Direct = 2,  // every connection goes to DIRECT
};
// "global", "rule", "direct"; "Unknown" for any other value.
std::string_view String(TunnelMode m);
inline std::string MarshalText(TunnelMode m) { return std::string(String(m)); }
// Lower-cases the text and accepts exactly the three names; otherwise "invalid mode", the
// target unchanged.
Result<void> UnmarshalText(TunnelMode& target, std::string_view text);

// Which connections are served.
enum class TunnelStatus : int32_t {
  Suspend = 0,  // none
  Inner = 1,    // only the kernel's own (inbound type Inner), while an apply loads providers
  Running = 2,  // all
};
std::string_view String(TunnelStatus s);

using ProxyMap = std::map<std::string, api::ProxyPtr>;
using ProxyMapPtr = std::shared_ptr<const ProxyMap>;
using RuleList = std::vector<api::RulePtr>;
using RuleListPtr = std::shared_ptr<const RuleList>;
using SubRules = std::map<std::string, RuleList>;
using SubRulesPtr = std::shared_ptr<const SubRules>;
using ProviderMap = std::map<std::string, api::provider::ProxyProviderPtr>;
using ProviderMapPtr = std::shared_ptr<const ProviderMap>;
using RuleProviderMap = std::map<std::string, api::provider::RuleProviderPtr>;
using RuleProviderMapPtr = std::shared_ptr<const RuleProviderMap>;

// The outcome of proxy selection.
struct Selection {
  api::ProxyPtr Proxy;
  api::RulePtr Rule;  // nullptr when no rule chose the proxy
};

class Tunnel;
using TunnelPtr = std::shared_ptr<Tunnel>;

class Tunnel final : public api::Tunnel, public api::provider::Tunnel, public std::enable_shared_from_this<Tunnel> {
 public:
  static constexpr auto kDialTimeout = std::chrono::seconds(5);
  static constexpr auto kDNSTimeout = std::chrono::seconds(5);
  static constexpr auto kEarlyPeekTimeout = std::chrono::milliseconds(200);
  static constexpr auto kUDPTimeout = std::chrono::seconds(60);
  static constexpr size_t kUDPQueueSize = 64;
  static constexpr size_t kSenderQueueSize = 128;

  // Suspended, rule mode, strict process lookup, nothing configured; its own NAT table, the
  // process-wide statistics manager and the system's process lookup. A tunnel that has served
  // UDP must be destroyed while its executor still runs: the destructor ends the workers.
  Tunnel();
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // ---- Status (the apply sequence: suspend at its start, inner before it loads the
  // providers, running when done).
  void OnSuspend() { status_.Store(TunnelStatus::Suspend); }
  void OnInnerLoading() { status_.Store(TunnelStatus::Inner); }
  void OnRunning() { status_.Store(TunnelStatus::Running); }
  TunnelStatus Status() const { return status_.Load(); }

  // ---- Modes
  void SetMode(TunnelMode m) { mode_.Store(m); }
  TunnelMode Mode() const { return mode_.Load(); }
  void SetFindProcessMode(process::FindProcessMode m) { find_process_mode_.store(m.value); }
  process::FindProcessMode FindProcessMode() const { return {find_process_mode_.load()}; }

  // ---- Replacement of state (the apply sequence; each stores whole new values).
  void UpdateRules(RuleList rules, SubRules subRules, RuleProviderMap ruleProviders);
  // Also drops the merged-proxy view.
  void UpdateProxies(ProxyMap proxies, ProviderMap providers);
  // The sniffing switch follows the dispatcher's own (off without one).
  void UpdateSniffer(SnifferDispatcherPtr dispatcher);
  // Only with an installed, enabled dispatcher; otherwise nothing changes.
  void SetSniffing(bool on);
  bool IsSniffing() const { return sniffing_.load(); }

  // ---- Reading
  // The proxy map merged with every provider's proxies (a provider proxy hides a configured
  // one of its name). Rebuilt only when a provider's version, the provider set or the proxy
  // map changed; otherwise the same map object again.
  ProxyMapPtr AllProxies();
  void InvalidateAllProxies();
  ProviderMapPtr ProvidersSnapshot() const;
  RuleProviderMapPtr RuleProvidersSnapshot() const;
  // The held values themselves (no copies), read without the lock.
  RuleListPtr Rules() const;
  SubRulesPtr SubRuleLists() const;
  ProxyMapPtr ProxyMapRef() const { return proxies_.Load(); }
  ProviderMapPtr ProviderMapRef() const { return providers_.Load(); }

  // ---- api::Tunnel
  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) override;
  void HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr metadata) override;
  api::NatTablePtr NatTable() override { return nat_table_; }

  // ---- api::provider::Tunnel
  std::map<std::string, api::provider::ProxyProviderPtr> Providers() const override;
  std::map<std::string, api::provider::RuleProviderPtr> RuleProviders() const override;
  api::provider::RuleProviderPtr FindRuleProvider(const std::string& name) const override;
  utils::Callback<api::provider::RuleProviderPtr>& RuleUpdateCallback() override { return rule_update_callback_; }

  // ---- Collaborators, installed whole.
  void SetDNS(DNS dns) { dns_.Store(std::move(dns)); }
  DNS GetDNS() const { return dns_.Load(); }
  void SetKernelDialer(KernelDialerPtr d) { kernel_dialer_.Store(std::move(d)); }
  KernelDialerPtr GetKernelDialer() const { return kernel_dialer_.Load(); }
  void SetProcessFinder(ProcessFinder f) { process_finder_.Store(std::move(f)); }
  void SetManager(statistic::ManagerPtr m) { manager_.Store(std::move(m)); }
  statistic::ManagerPtr Manager() const { return manager_.Load(); }
  // Where the UDP workers and the tasks of NAT entries run (each on a strand of its own).
  // Datagrams that arrive before it is set are dropped.
  void SetExecutor(boost::asio::any_io_executor ex);
  // The dial retry; shortened by tests.
  void SetRetryPolicy(RetryPolicy p);
  RetryPolicy GetRetryPolicy() const;

  // ---- Steps of every connection path (TCP, UDP, DNS upstreams).
  // Whether the status admits a connection of this inbound type.
  bool isHandle(api::Type type) const;
  // DstIP unmapped; a Host that is an address literal becomes DstIP.
  static void fixMetadata(api::Metadata& metadata);
  // A fixed copy of the record; null when fixMetadata would leave it as it is.
  static api::MetadataPtr fixedCopy(const api::Metadata& metadata);
  bool needLookupIP(const api::Metadata& metadata) const;
  // Maps fake and mapped addresses back to host names and applies hosts entries; fails only
  // for a fake address the pool no longer knows ("fake DNS record %s missing").
  Result<void> preHandleMetadata(api::Metadata& metadata) const;
  // The special proxy, the mode's proxy or the rules' choice; fails only for a special proxy
  // that names no proxy ("proxy %s not found"), or a configuration without DIRECT/GLOBAL.
  netio::Task<Result<Selection>> resolveMetadata(api::MetadataPtr metadata);
  // The rule loop: PASS skipped, REMATCH followed with cycle detection, proxies without UDP
  // skipped for UDP, DIRECT when nothing matches. Never fails.
  netio::Task<Selection> match(api::MetadataPtr metadata, const api::RuleMatchHelper& helper);
  void logMetadata(const api::Metadata& metadata, const api::RulePtr& rule, const api::Connection& conn) const;
  // The same with the connection's chain at hand (a tracker's record holds a copy).
  void logMetadata(const api::Metadata& metadata, const api::RulePtr& rule, const api::Chain& chains) const;
  void logMetadataErr(const api::Metadata& metadata, const api::RulePtr& rule, const api::ProxyAdapter& proxy,
                      const Error& err) const;

  netio::Task<void> handleTCPConn(context::ConnContextPtr connCtx);

  // max(CPUs this process may use, 4).
  static size_t udpWorkerCount(size_t cpus);

  // Runs in a UDP worker between taking a datagram from its queue and handling it; set before
  // the first datagram (tests hold a worker there).
  void SetUDPWorkerHook(std::function<void(const api::PacketAdapter&)> hook) { udp_worker_hook_ = std::move(hook); }

 private:
  struct RuleState {
    RuleList rules;
    SubRules subRules;
    RuleProviderMap ruleProviders;
  };
  struct SelectionState;
  class packetSender;
  // A worker's queue, and the datagrams it holds or its worker is still handling: a datagram
  // of a known flow skips the worker only when none is pending, so that it passes none of
  // its source's older ones.
  struct UDPQueue {
    explicit UDPQueue(size_t capacity) : items(capacity) {}
    Channel<api::PacketAdapterPtr> items;
    std::atomic<size_t> pending{0};
  };

  const RuleList& getRules(const RuleState& state, const api::Metadata& metadata) const;
  static netio::Task<void> resolveIPOnce(SelectionState* st);
  static netio::Task<void> findProcessOnce(SelectionState* st);
  static bool checkPassRule(const SelectionState& st, const std::string& name);
  Result<api::ProxyPtr> namedProxy(const std::string& name) const;

  // `peekLock` is held by the early peek while it runs; none when no early peek runs.
  netio::Task<Result<api::ConnPtr>> dialTCP(Context ctx, api::ProxyPtr proxy, api::MetadataPtr dialMetadata,
                                            net::BufferedConnPtr inbound, std::shared_ptr<notify::AsyncMutex> peekLock,
                                            std::shared_ptr<int64_t> earlyUpload);
  // A tracked connection from a dial, and the dial's context, released when the relay ends.
  struct DialedTCP {
    api::ConnPtr tracked;
    CancelFunc release;
  };
  // Dials (with retries and the client's early bytes) and tracks the connection. A coroutine
  // of its own, so that its frame (the attempts, their lock, the retry's state) is gone before
  // the relay starts: an idle tunnel holds only what its relay needs.
  netio::Task<std::optional<DialedTCP>> dialTracked(net::BufferedConnPtr inbound, api::MetadataPtr metadata,
                                                    api::ProxyPtr proxy, api::RulePtr rule,
                                                    std::shared_ptr<notify::AsyncMutex> peekLock);

  void initUDP();
  void handleUDPConn(api::PacketAdapterPtr packet);
  // False when the datagram is not served now (the tunnel's state) or has no destination.
  bool admitUDP(api::PacketAdapterPtr& packet);
  // Hands a datagram of a flow that has its sender to it (or drops it when it is not served),
  // true then; false, with the datagram untouched, for a new flow, and with `plainOnly` for a
  // flow whose sender sniffs.
  bool sendToKnownFlow(api::PacketAdapterPtr& packet, bool plainOnly);
  netio::Task<void> udpWorker(std::shared_ptr<UDPQueue> queue);
  netio::Task<void> udpEntry(api::PacketAdapterPtr first, api::PacketSenderPtr sender, std::string key);
  netio::Task<void> handleUDPToLocal(api::WriteBackProxyPtr writeBack, api::PacketConnPtr conn,
                                     api::PacketSenderPtr sender, std::string key, std::string client,
                                     api::IP fallbackIP, uint16_t fallbackPort);
  std::optional<boost::asio::any_io_executor> executor() const;

  atomic::Int32Enum<TunnelStatus> status_{TunnelStatus::Suspend};
  atomic::Int32Enum<TunnelMode> mode_{TunnelMode::Rule};
  std::atomic<int32_t> find_process_mode_{0};

  // Writers of the state below, and the merged-proxy view; never held across a suspension.
  mutable std::shared_mutex mu_;
  atomic::TypedValue<std::shared_ptr<const RuleState>> rules_;
  atomic::TypedValue<ProxyMapPtr> proxies_;
  atomic::TypedValue<ProviderMapPtr> providers_;
  atomic::TypedValue<SnifferDispatcherPtr> sniffer_;
  std::atomic<bool> sniffing_{false};

  std::mutex cache_mu_;
  ProxyMapPtr all_proxies_;
  std::shared_ptr<const std::map<std::string, uint32_t>> provider_versions_;

  api::NatTablePtr nat_table_;
  utils::Callback<api::provider::RuleProviderPtr> rule_update_callback_;

  atomic::TypedValue<DNS> dns_;
  atomic::TypedValue<KernelDialerPtr> kernel_dialer_;
  atomic::TypedValue<ProcessFinder> process_finder_;
  atomic::TypedValue<statistic::ManagerPtr> manager_;

  mutable std::mutex config_mu_;
  std::optional<boost::asio::any_io_executor> executor_;
  RetryPolicy retry_policy_;

  std::once_flag udp_once_;
  std::vector<std::shared_ptr<UDPQueue>> udp_queues_;
  std::function<void(const api::PacketAdapter&)> udp_worker_hook_;
};

// The one tunnel of the process (created on first use, never destroyed).
const TunnelPtr& Default();

// The operations of the process-wide tunnel under their own names.
inline void OnSuspend() { Default()->OnSuspend(); }
inline void OnInnerLoading() { Default()->OnInnerLoading(); }
inline void OnRunning() { Default()->OnRunning(); }
inline TunnelStatus Status() { return Default()->Status(); }
inline void SetMode(TunnelMode m) { Default()->SetMode(m); }
inline TunnelMode Mode() { return Default()->Mode(); }
inline void SetFindProcessMode(process::FindProcessMode m) { Default()->SetFindProcessMode(m); }
inline process::FindProcessMode FindProcessMode() { return Default()->FindProcessMode(); }
inline void UpdateRules(RuleList rules, SubRules subRules, RuleProviderMap ruleProviders) {
  Default()->UpdateRules(std::move(rules), std::move(subRules), std::move(ruleProviders));
}
inline void UpdateProxies(ProxyMap proxies, ProviderMap providers) {
  Default()->UpdateProxies(std::move(proxies), std::move(providers));
}
inline void UpdateSniffer(SnifferDispatcherPtr d) { Default()->UpdateSniffer(std::move(d)); }
inline void SetSniffing(bool on) { Default()->SetSniffing(on); }
inline bool IsSniffing() { return Default()->IsSniffing(); }
inline ProxyMapPtr AllProxies() { return Default()->AllProxies(); }
inline void InvalidateAllProxies() { Default()->InvalidateAllProxies(); }
inline ProviderMapPtr ProvidersSnapshot() { return Default()->ProvidersSnapshot(); }
inline RuleProviderMapPtr RuleProvidersSnapshot() { return Default()->RuleProvidersSnapshot(); }
inline RuleListPtr Rules() { return Default()->Rules(); }

// The record with its field names, for the "not valid" warnings.
std::string MetadataRecord(const api::Metadata& metadata);

}  // namespace zelk::tunnel
