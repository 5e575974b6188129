// The server name of a QUIC connection, from the ClientHello in the CRYPTO frames of the
// client's Initial packets. A hello often spans several datagrams, so this sniffer wraps the
// UDP flow's sender and looks at every datagram while sniffing is open (RFC 9000, RFC 9001).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kernel/api/sniffer/sniffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/component/sniffer/base.h"

namespace zelk::sniffer {

class QUICSniffer final : public api::sniffer::Sniffer, public api::sniffer::MultiPacketSniffer, public BaseSniffer {
 public:
  explicit QUICSniffer(PortRanges ports) : BaseSniffer(std::move(ports), api::NetWork::UDP) {}
  std::string Protocol() const override { return "quic"; }
  // One datagram is never enough: always "unsupported sniffer".
  Result<std::string> SniffData(std::span<const std::byte> bytes) const override;
  api::NetWork SupportNetwork() const override { return SupportNetworkType(); }
  bool SupportPort(uint16_t port) const override { return BaseSniffer::SupportPort(port); }
  api::PacketSenderPtr WrapperSender(api::PacketSenderPtr sender, api::sniffer::ReplaceDomain replaceDomain) override;
};

}  // namespace zelk::sniffer
