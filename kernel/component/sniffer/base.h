// The part every sniffer shares: the ports it is configured for and the network it reads.
#pragma once

#include <cstdint>
#include <utility>

#include "kernel/api/enums.h"
#include "kernel/common/utils/ranges.h"

namespace zelk::sniffer {

using PortRanges = utils::IntRanges<uint16_t>;

class BaseSniffer {
 public:
  BaseSniffer(PortRanges ports, api::NetWork network) : ports_(std::move(ports)), support_network_type_(network) {}

  // Any port when no ranges are configured; both bounds of a range included.
  bool SupportPort(uint16_t port) const { return ports_.Check(port); }
  api::NetWork SupportNetworkType() const { return support_network_type_; }
  const PortRanges& Ports() const { return ports_; }

 private:
  PortRanges ports_;
  api::NetWork support_network_type_;
};

}  // namespace zelk::sniffer
