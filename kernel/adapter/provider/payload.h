// The `payload` of a provider as the document its parser reads: a YAML mapping whose
// `proxies` is the list of entries.
#pragma once

#include <string>

#include "kernel/common/structure/value.h"

namespace zelk::adapter::provider {

std::string EncodeProxiesDocument(const structure::List& payload);

}  // namespace zelk::adapter::provider
