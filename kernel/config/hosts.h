// The document's `hosts` map as the static host table.
#pragma once

#include <memory>

#include "kernel/common/errors/error.h"
#include "kernel/component/resolver/hosts.h"
#include "kernel/config/raw_config.h"

namespace zelk::config {

// localhost first maps to 127.0.0.1; each value is a text or a list of texts ("value format
// error, must be string or array" otherwise), "lan" standing for the LAN addresses that `lan`
// lists. Value and cycle failures are those of resolver::ParseHostsEntries.
Result<std::shared_ptr<const resolver::Hosts>> parseHosts(
    const RawConfig& raw, const resolver::LanAddressLister& lan = resolver::SystemLanAddresses);

}  // namespace zelk::config
