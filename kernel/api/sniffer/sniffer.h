// Protocol sniffers: each extracts the destination host from the first bytes of a connection
// (TLS, HTTP) or the first datagrams of a UDP session (QUIC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kernel/api/enums.h"
#include "kernel/api/metadata.h"
#include "kernel/api/tunnel.h"
#include "kernel/common/errors/error.h"

namespace zelk::api::sniffer {

enum class Type : int {
  TLS = 0,
  HTTP = 1,
  QUIC = 2,
};

std::string_view String(Type t);

// Supplied by the sniffing dispatcher: stores the host in SniffHost and, when the sniffer
// overrides the destination, moves it into Host and clears DstIP; always sets DNSMode normal.
using ReplaceDomain = std::function<void(Metadata& metadata, const std::string& host)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // "tls", "http" or "quic".
  virtual std::string Protocol() const = 0;
  // The destination host from the first bytes, which it leaves unchanged; fails when the bytes
  // are not of its protocol or too short.
  virtual Result<std::string> SniffData(std::span<const std::byte> bytes) const = 0;
  // tcp for TLS and HTTP, udp for QUIC.
  virtual NetWork SupportNetwork() const = 0;
  // Whether the sniffer is configured for the destination port.
  virtual bool SupportPort(uint16_t port) const = 0;
};

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // Wraps a UDP session's sender so that the sniffer sees its first datagrams and calls
  // `replaceDomain` once it has found the host; everything else goes to the wrapped sender.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replaceDomain) = 0;
};

// Offered by a sender that sniffs several datagrams: completes once its DoSniff can answer
// without waiting (the name found, sniffing given up, or its time limit reached), so that the
// flow's task waits here without holding its thread. Await it before DoSniff.
class SniffWaiter {
 public:
  virtual ~SniffWaiter() = default;
  virtual netio::Task<void> WaitSniff() = 0;
};

}  // namespace zelk::api::sniffer

ZELK_API_ENUM_FORMATTER(zelk::api::sniffer::Type)
