/*
 * Wraps an outbound in an adapter that holds it by weak reference, which breaks the ownership
 * cycle between an outbound and the resolver it owns. Descriptive values are copied once at
 * construction, while calls that need the outbound lock the reference each time and fail with a
 * closed error, or answer false, once it has gone.
 */
#include "kernel/adapter/outbound/tunneldns/weak_adapter.h"

namespace zelk::outbound::tunneldns {
namespace {

Error Gone() { return Error("proxy adapter is gone", ErrorKind::kClosed); }

class WeakAdapter final : public api::ProxyAdapter {
 public:
  // If the outbound is already gone, the fields keep their defaults: empty strings, a
  // value-initialised type and no UDP.
  explicit WeakAdapter(std::weak_ptr<api::ProxyAdapter> o) : o_(std::move(o)) {
    if (auto p = o_.lock()) {
      name_ = p->Name();
      addr_ = p->Addr();
      type_ = p->Type();
      info_ = p->ProxyInfo();
      udp_ = p->SupportUDP();
    }
  }

  std::string Addr() const override { return addr_; }
  Result<void> Close() override { return {}; }  // the owner closes the outbound
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override {
    // The locked pointer lives in the coroutine frame, so the outbound cannot be destroyed while
    // this dial is suspended.
    auto p = o_.lock();
    if (!p) co_return Fail(Gone());
    co_return co_await p->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const api::Metadata& metadata) override {
    auto p = o_.lock();
    // False once the outbound is gone, as this signature has no room for an error.
    return p && p->IsL3Protocol(metadata);
  }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override {
    auto p = o_.lock();
    if (!p) co_return Fail(Gone());
    co_return co_await p->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override {
    auto p = o_.lock();
    if (!p) return Fail(Gone());
    return p->MarshalJSON();
  }
  std::string Name() const override { return name_; }
  api::ProxyInfo ProxyInfo() const override { return info_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return type_; }
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return nullptr; }

 private:
  std::weak_ptr<api::ProxyAdapter> o_;
  std::string name_, addr_;
  api::AdapterType type_{};
  api::ProxyInfo info_;
  bool udp_ = false;
};

}  // namespace

api::ProxyAdapterPtr NewWeakAdapter(std::weak_ptr<api::ProxyAdapter> outbound) {
  return std::make_shared<WeakAdapter>(std::move(outbound));
}

}  // namespace zelk::outbound::tunneldns
