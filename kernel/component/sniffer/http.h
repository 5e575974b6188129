// The host of the first request on a plain-text HTTP connection: for HTTP/1.x from an absolute
// or authority-form target, else the Host header; for HTTP/2 with prior knowledge (RFC 9113
// preface) from ":authority" or "host" of the first header block. Stateless like the TLS
// sniffer: each call parses the buffered prefix from the start.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kernel/api/sniffer/sniffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/sniffer/base.h"

namespace zelk::sniffer {

Result<std::string> SniffHTTP(std::span<const std::byte> data);

class HTTPSniffer final : public api::sniffer::Sniffer, public BaseSniffer {
 public:
  explicit HTTPSniffer(PortRanges ports) : BaseSniffer(std::move(ports), api::NetWork::TCP) {}
  std::string Protocol() const override { return "http"; }
  Result<std::string> SniffData(std::span<const std::byte> bytes) const override { return SniffHTTP(bytes); }
  api::NetWork SupportNetwork() const override { return SupportNetworkType(); }
  bool SupportPort(uint16_t port) const override { return BaseSniffer::SupportPort(port); }
};

}  // namespace zelk::sniffer
