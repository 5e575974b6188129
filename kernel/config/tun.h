// The TUN and TUIC server options the parse hands to the inbound side: what the document's `tun`
// and `tuic-server` sections say, plus the TUN device's IPv4 address, which the parse derives
// from the DNS fake-IP range.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kernel/config/raw_config.h"
#include "kernel/listener/config/tuic.h"

namespace zelk::config {

struct DNS;

// The document's `tun` fields, and the device's IPv4 address.
struct Tun : RawTun {
  std::vector<IPPrefix> Inet4Address;
};

using TuicServer = listener::config::TuicServer;

// The device takes the first address of the fake-IP range (198.18.0.1/16 without one) with
// length 30, unmasked. Cannot fail.
Tun parseTun(const RawTun& raw, const DNS& dns);

// The document's TUIC server settings; the fields the document has no key for stay zero.
TuicServer parseTuicServer(const RawTuicServer& raw);

}  // namespace zelk::config
