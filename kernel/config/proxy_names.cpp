/*
 * Publishes an immutable name list through one lock-guarded shared pointer, so a reader's copy
 * keeps its list alive after a replacement.
 */
#include "kernel/config/proxy_names.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zelk::config {
namespace {

struct NameListSlot {
  std::shared_mutex mu;
  ProxyNameList list = std::make_shared<const std::vector<std::string>>();
};

NameListSlot& Slot() {
  static NameListSlot slot;
  return slot;
}

}  // namespace

void SetProxyNameList(std::vector<std::string> names) {
  // Built before locking, so readers wait for a pointer assignment, not for the allocation.
  auto list = std::make_shared<const std::vector<std::string>>(std::move(names));
  NameListSlot& slot = Slot();
  std::unique_lock lock(slot.mu);
  slot.list = std::move(list);
}

ProxyNameList GetProxyNameList() {
  NameListSlot& slot = Slot();
  std::shared_lock lock(slot.mu);
  return slot.list;
}

}  // namespace zelk::config
