// Subscriptions that are lists of share links (one per line, the whole list often base64) into
// the proxy option mappings a provider document's `proxies` list holds.
#pragma once

#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/value.h"

namespace zelk::convert {

// Lines of unknown schemes and links that do not read are skipped. Fails with
// "convert v2ray subscribe error: format invalid" when no line gave a proxy.
Result<std::vector<structure::Map>> ConvertsV2Ray(std::string_view document);

}  // namespace zelk::convert
