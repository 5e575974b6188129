/*
 * Wraps an adapter so that its Close runs a single time, whether called explicitly or from the
 * wrapper's destructor. Dials go to the inner adapter, and each resulting connection that accepts
 * references is given one to the wrapper, which puts off the destructor until those connections
 * are gone too. The remaining methods forward unchanged, so callers see the inner adapter's name,
 * type and options.
 */
#include "kernel/adapter/outbound/auto_close.h"

#include <mutex>

#include "kernel/common/log/log.h"

namespace zelk::outbound {
namespace {

class autoCloseProxyAdapter final : public ProxyAdapter {
 public:
  explicit autoCloseProxyAdapter(ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}
  // The automatic close: the last holder let go without an explicit Close.
  ~autoCloseProxyAdapter() override { (void)Close(); }

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override {
    // Taken before the await, so the wrapper and its adapter_ outlive the dial even if the caller
    // drops its pointer meanwhile. It requires the wrapper to be owned by a shared_ptr, as the
    // factory below ensures.
    auto self = shared_from_this();
    auto c = co_await adapter_->DialContext(std::move(ctx), std::move(metadata));
    if (c) Hold(c->get(), self);
    co_return c;
  }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override {
    auto self = shared_from_this();
    auto c = co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
    if (c) Hold(c->get(), self);
    co_return c;
  }
  Result<void> Close() override {
    // Callers racing here wait until the first has finished, so close_err_ is written before
    // anyone reads it, and a repeated Close returns the first result.
    std::call_once(close_once_, [this] {
      log::Debugln("Closing outdated proxy [{}]", adapter_->Name());
      close_err_ = adapter_->Close();
    });
    return close_err_;
  }

  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const api::Metadata& m) override { return adapter_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  api::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  api::AdapterType Type() const override { return adapter_->Type(); }
  api::ProxyPtr Unwrap(const api::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

 private:
  template <class C>
  static void Hold(C* c, const std::shared_ptr<ProxyAdapter>& self) {
    // The cast goes sideways from the connection interface to RefAdder; a connection without it is
    // handed out holding no reference.
    if (auto* r = dynamic_cast<RefAdder*>(c)) r->AddRef(self);
  }

  ProxyAdapterPtr adapter_;
  std::once_flag close_once_;
  Result<void> close_err_;
};

}  // namespace

ProxyAdapterPtr NewAutoCloseProxyAdapter(ProxyAdapterPtr adapter) {
  return std::make_shared<autoCloseProxyAdapter>(std::move(adapter));
}

}  // namespace zelk::outbound
