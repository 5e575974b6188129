// The wrapper every outbound and group is held in once a configuration is loaded: the adapter
// plus its liveness and the history of its delay tests, overall and per test URL. Its URL test
// is the kernel's only delay measurement; groups, provider health checks and the UI's delay
// test all go through it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/adapters.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/queue/queue.h"
#include "kernel/common/xsync/map.h"

namespace zelk::adapter {

// When on, a URL test sends its request twice over the same connection and reports only the
// second exchange, leaving out the dial and handshakes. Set from the general settings.
extern atomic::Bool UnifiedDelay;

// Called at the end of every URL test, before the histories change, with the test URL, the
// adapter's name and the delay (0 for a failed test). Installed once by the core at start.
using DelayHookFn = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
extern atomic::TypedValue<DelayHookFn> DelayHook;

// The delay a finished exchange reports: whole milliseconds, at least 1 (0 is a failed test,
// and a loopback or LAN exchange can take less than a millisecond), at most 65535.
uint16_t DelayMillis(Duration elapsed);

// Tests keep this many records per history.
inline constexpr int64_t kMaxDelayHistory = 10;

class Proxy final : public api::Proxy {
 public:
  explicit Proxy(api::ProxyAdapterPtr adapter);

  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override { return adapter_->Close(); }
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  bool IsL3Protocol(const api::Metadata& metadata) override { return adapter_->IsL3Protocol(metadata); }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  // The adapter's JSON with the liveness, the histories, the name and the capabilities.
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  api::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  api::AdapterType Type() const override { return adapter_->Type(); }
  api::ProxyPtr Unwrap(const api::Metadata& metadata, bool touch) override { return adapter_->Unwrap(metadata, touch); }

  api::ProxyAdapterPtr Adapter() const override { return adapter_; }
  // The URL's own flag once it was tested, else the result of the last test of any URL.
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<api::DelayHistory> DelayHistory() const override;
  // Empty for a URL never tested.
  std::vector<api::DelayHistory> DelayHistoryForTestUrl(const std::string& url) const;
  std::map<std::string, api::ProxyState> ExtraDelayHistories() const override;
  // 65535 when the URL was never tested, its last test failed or measured 0 ms.
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  // HEAD request for the URL through this proxy. A status outside `expected` still returns
  // the delay; only the URL's state records it as a failure.
  netio::Task<Result<uint16_t>> URLTest(Context ctx, std::string url, api::StatusRanges expected) override;

 private:
  struct UrlState {
    atomic::Bool alive{true};
    queue::Queue<api::DelayHistory> history{kMaxDelayHistory};
  };
  using UrlStatePtr = std::shared_ptr<UrlState>;

  void Record(const std::string& url, uint16_t delay, bool ok, bool satisfied);

  api::ProxyAdapterPtr adapter_;
  atomic::Bool alive_{true};
  queue::Queue<api::DelayHistory> history_{kMaxDelayHistory};
  xsync::Map<std::string, UrlStatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(api::ProxyAdapterPtr adapter);

}  // namespace zelk::adapter
