// The document's `sniffer` section as the sniffing dispatcher's configuration.
#pragma once

#include "kernel/common/errors/error.h"
#include "kernel/component/sniffer/dispatcher.h"
#include "kernel/config/matchers.h"
#include "kernel/config/raw_config.h"

namespace zelk::config {

// Built whether or not sniffing is enabled. "not find the sniffer[%s]" for a protocol name that
// is no sniffer, "invalid range: %s" for a bad port, "error in skip-src-address, error:%w" and
// "error in skip-dst-address, error:%w" around the address lists' errors.
Result<sniffer::Config> parseSniffer(const RawSniffer& raw, const RuleProviderTable& ruleProviders);

}  // namespace zelk::config
