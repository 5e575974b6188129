// What the four group kinds share: identity, the member list drawn from the providers
// (filtered, cached until a provider changes, never empty), the dial-failure counter that
// starts a health check of the providers, the parallel URL test and the common JSON keys.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "kernel/adapter/outboundgroup/group.h"
#include "kernel/common/regexp/regexp.h"
#include "kernel/common/runtime/semaphore.h"

namespace zelk::adapter::outboundgroup {

using api::provider::ProxyProviderPtr;
using regexp::CompileFilters;
using regexp::Regexp;
using regexp::SplitAll;

struct GroupBaseOption {
  std::string Name;
  api::AdapterType Type = api::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;         // patterns separated by backticks
  std::string ExcludeFilter;  // patterns separated by backticks
  std::string ExcludeType;    // kind names separated by "|"
  int TestTimeout = 0;        // milliseconds; 0 means 5000
  int MaxFailedTimes = 0;     // 0 means 5
  api::ProxyPtr EmptyFallback;
  std::vector<ProxyProviderPtr> Providers;
};

// The option record with its patterns compiled: what NewGroupBase makes for a kind.
struct GroupBaseParts {
  GroupBaseOption Option;
  std::vector<Regexp> FilterRegs;
  std::vector<Regexp> ExcludeFilterRegs;
  std::optional<std::vector<std::string>> ExcludeTypeArray;
};

// Compiles the patterns and splits the excluded kinds; fails on a pattern that does not
// compile, naming the piece.
Result<GroupBaseParts> NewGroupBase(GroupBaseOption option);

// Whether an error is, or wraps, NotSupportedError ("no support").
bool IsNotSupported(const Error& err);
// Whether a kind name equals one of the AdapterType names, ignoring case the Unicode way.
bool EqualFoldTypeName(std::string_view piece, std::string_view typeName);

// A text that tasks read and replace as a whole (a group's selection).
class GuardedText {
 public:
  explicit GuardedText(std::string v = {}) : v_(std::move(v)) {}
  std::string Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  // Clears the text only while it still equals `expected`.
  void ClearIf(const std::string& expected) {
    std::lock_guard lock(mu_);
    if (v_ == expected) v_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

class GroupBase : public ProxyGroup, public std::enable_shared_from_this<GroupBase> {
 public:
  // A health check started by counted failures (the group's, or the URL-test group's own).
  using Trigger = std::function<netio::Task<void>()>;

  // The members now (touch: mark the providers as in use first). Never empty.
  ProxyList GetProxies(bool touch) const;

  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  std::string Name() const override { return option_.Name; }
  api::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return option_.Type; }
  const std::string& Id() const { return id_; }

  bool Hidden() const override { return option_.Hidden; }
  std::string Icon() const override { return option_.Icon; }
  std::vector<ProxyProviderPtr> Providers() const override { return option_.Providers; }
  ProxyList Proxies() override { return GetProxies(false); }
  void Touch() override;
  const api::ProxyPtr& EmptyFallback() const { return option_.EmptyFallback; }
  netio::Task<Result<DelayMap>> URLTest(Context ctx, std::string url, api::StatusRanges expected) override;

  // The group health check: every provider's check at once; a call while one runs returns at
  // once.
  netio::Task<void> healthCheck();

 protected:
  explicit GroupBase(GroupBaseParts parts);

  // Dials through `member`, counting its failures (and those of its first write when its
  // handshake goes out with it) towards a health check run by `trigger`.
  netio::Task<Result<api::ConnPtr>> countedDial(Context ctx, api::MetadataPtr metadata, api::ProxyPtr member,
                                                Trigger trigger);
  // Counts one failed dial or first write in a task of its own; the caller never waits.
  void onDialFailed(const boost::asio::any_io_executor& ex, api::AdapterType memberType, const Error& err,
                    Trigger trigger);
  // A first write went out: the failure window ends unless a health check runs.
  void onDialSuccess();
  // The trigger that runs healthCheck on this group.
  Trigger groupHealthCheck();
  // Opens the member's UDP session; the session's chain gets this group.
  netio::Task<Result<api::PacketConnPtr>> listenThrough(Context ctx, api::MetadataPtr metadata, api::ProxyPtr member);
  // The first member of exactly that name, or none.
  api::ProxyPtr memberNamed(const std::string& name) const;

  // The keys every kind writes: "all", "emptyFallback", "hidden", "icon", "type".
  void commonJSON(nlohmann::json& j) const;

 private:
  netio::Task<void> countFailure(Error err, Trigger trigger);
  ProxyList filterMembers() const;

  GroupBaseOption option_;
  std::vector<Regexp> filter_regs_;
  std::vector<Regexp> exclude_filter_regs_;
  std::optional<std::vector<std::string>> exclude_type_array_;
  std::string id_;

  AsyncMutex failed_test_mux_;
  std::atomic<int> failed_times_{0};
  std::chrono::steady_clock::time_point failed_time_;  // under failed_test_mux_
  std::atomic<bool> failed_testing_{false};

  mutable std::mutex get_proxies_mutex_;
  mutable std::vector<uint32_t> provider_versions_;
  mutable ProxyList provider_proxies_;
};

// The kinds whose member does not depend on the connection (selector, fallback, URL-test):
// every question about "the member" goes to the one that choose gives.
class ChoiceGroup : public GroupBase, public SelectAble {
 public:
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override {
    return listenThrough(std::move(ctx), std::move(metadata), choose(true));
  }
  bool IsL3Protocol(const api::Metadata& metadata) override { return choose(false)->IsL3Protocol(metadata); }
  bool SupportUDP() const override { return !disable_udp_ && choose(false)->SupportUDP(); }
  api::ProxyPtr Unwrap(const api::Metadata&, bool touch) override { return choose(touch); }
  std::string Now() override { return choose(false)->Name(); }

 protected:
  ChoiceGroup(GroupBaseParts parts, bool disableUDP) : GroupBase(std::move(parts)), disable_udp_(disableUDP) {}
  // The member to use (touch: the caller will really use it).
  virtual api::ProxyPtr choose(bool touch) const = 0;

 private:
  bool disable_udp_;
};

}  // namespace zelk::adapter::outboundgroup
