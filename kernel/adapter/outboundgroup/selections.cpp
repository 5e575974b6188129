/*
 * Walks the proxy table, not the saved choices, and looks behind each wrapper for a group that can
 * be set.
 */
#include "kernel/adapter/outboundgroup/selections.h"

#include "kernel/adapter/outboundgroup/group.h"

namespace zelk::adapter::outboundgroup {

void ForceSelections(const std::map<std::string, api::ProxyPtr>& proxies, const Selections& selected) {
  if (selected.empty()) return;
  for (const auto& [name, proxy] : proxies) {
    if (!proxy) continue;
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    // Kept in a local so the raw pointer below stays valid.
    auto adapter = proxy->Adapter();
    if (auto* group = dynamic_cast<SelectAble*>(adapter.get())) group->ForceSet(it->second);
  }
}

}  // namespace zelk::adapter::outboundgroup
