#include "kernel/component/nat/table.h"

#include "kernel/common/atomic/typed.h"

namespace zelk::nat {

Table::EntryPtr Table::getEntry(const std::string& key) const { return mapping_.Load(key).first; }

api::LocalConnLockPtr Table::makeLock() { return std::make_shared<api::LocalConnLock>(); }

api::PacketSenderPtr Table::Get(const std::string& key) {
  EntryPtr e = getEntry(key);
  return e ? e->PacketSender : nullptr;
}

std::pair<api::PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                         const std::function<api::PacketSenderPtr()>& maker) {
  // The maker runs under the flow's bucket lock, so concurrent first datagrams of one flow
  // wait for each other and exactly one of them creates it. A maker that gives no sender
  // creates no flow: an entry without a sender would fail every later datagram of the flow.
  auto [e, loaded] = mapping_.LoadOrCompute(key, [&] {
    auto fresh = std::make_shared<entry>();
    fresh->PacketSender = maker();
    bool cancel = fresh->PacketSender == nullptr;
    return std::pair<EntryPtr, bool>(std::move(fresh), cancel);
  });
  if (!e) return {nullptr, false};
  return {e->PacketSender, loaded};
}

void Table::Delete(const std::string& key) { mapping_.LoadAndDelete(key); }

netio::PacketConnPtr Table::GetForLocalConn(const std::string& key, const std::string& lkey) {
  EntryPtr e = getEntry(key);
  if (!e) return nullptr;
  return e->LocalUDPConnMap.Load(lkey).first;
}

bool Table::AddForLocalConn(const std::string& key, const std::string& lkey, netio::PacketConnPtr conn) {
  EntryPtr e = getEntry(key);
  if (!e) return false;
  e->LocalUDPConnMap.Store(lkey, std::move(conn));
  return true;
}

void Table::RangeForLocalConn(
    const std::string& key,
    const std::function<bool(const std::string& lkey, const netio::PacketConnPtr& conn)>& visitor) {
  EntryPtr e = getEntry(key);
  if (!e) return;
  e->LocalUDPConnMap.Range(
      [&](const std::string& lkey, const netio::PacketConnPtr& conn) { return visitor(lkey, conn); });
}

std::pair<api::LocalConnLockPtr, bool> Table::GetOrCreateLockForLocalConn(const std::string& key,
                                                                          const std::string& lkey) {
  EntryPtr e = getEntry(key);
  if (!e) return {nullptr, false};
  return e->LocalLockMap.LoadOrStoreFn(lkey, makeLock);
}

void Table::DeleteForLocalConn(const std::string& key, const std::string& lkey) {
  EntryPtr e = getEntry(key);
  if (!e) return;
  e->LocalUDPConnMap.LoadAndDelete(lkey);
}

void Table::DeleteLockForLocalConn(const std::string& key, const std::string& lkey) {
  EntryPtr e = getEntry(key);
  if (!e) return;
  e->LocalLockMap.LoadAndDelete(lkey);
}

namespace {

class writeBackProxy final : public api::WriteBackProxy {
 public:
  explicit writeBackProxy(api::WriteBackPtr wb) : wb_(std::move(wb)) {}

  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    // The loaded reference keeps this target alive for the whole write, whatever updates come.
    api::WriteBackPtr target = wb_.Load();
    if (!target) co_return Fail(Error("write back: no target", ErrorKind::kClosed));
    netio::Task<Result<size_t>> write = target->WriteBack(b, std::move(addr));
    co_return co_await std::move(write);
  }

  void UpdateWriteBack(api::WriteBackPtr wb) override { wb_.Store(std::move(wb)); }

 private:
  atomic::TypedValue<api::WriteBackPtr> wb_;  // one immutable cell per update
};

}  // namespace

api::WriteBackProxyPtr NewWriteBackProxy(api::WriteBackPtr wb) {
  return std::make_shared<writeBackProxy>(std::move(wb));
}

}  // namespace zelk::nat
