// The process-wide list of outbound names in document order (DIRECT, REJECT, the document's
// proxies, then its groups), replaced by every successful outbound build and read by the core's
// proxy method.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zelk::config {

using ProxyNameList = std::shared_ptr<const std::vector<std::string>>;

// Replaces the stored list as a whole.
void SetProxyNameList(std::vector<std::string> names);
// The stored list itself (never null; empty before the first build). A stored list is never
// changed, so callers read it without holding any lock.
ProxyNameList GetProxyNameList();

}  // namespace zelk::config
