// Removing the protection of QUIC client Initial packets (RFC 9001 section 5, RFC 9369 for
// version 2): keys anyone can derive from the packet's destination connection ID, header
// protection with AES-128 and the payload sealed with AES-128-GCM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::sniffer {

// One supported QUIC version: its initial salt, label prefix and long-header packet types.
struct QuicVersion {
  uint32_t ver;
  uint8_t typeInitial;
  uint8_t typeRetry;
  std::array<uint8_t, 20> initialSalt;
  std::string_view labelPrefix;
};

// Versions 1, 2 and draft 29; nullptr for any other.
const QuicVersion* FindQuicVersion(uint32_t version);

struct QuicLabels {
  std::array<uint8_t, 16> hp;
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> iv;
};

// The client's Initial keys for a destination connection ID; nothing when libcrypto fails.
std::optional<QuicLabels> DeriveClientInitial(const QuicVersion& version, std::span<const std::byte> destConnID);

struct OpenedPacket {
  std::span<const std::byte> plaintext;  // inside the scratch buffer
  int64_t packetNumber;
};

// Removes header protection and opens the payload of one long-header packet (exactly the
// packet's bytes) whose packet number starts at pnOffset. The scratch buffer holds at least
// packet.size() bytes: the unprotected header and the plaintext go there. "not QUIC" when the
// packet is too short for a sample, "QUIC decryption failed" when the tag does not verify.
Result<OpenedPacket> OpenInitial(const QuicLabels& labels, int64_t largestPacketNumber,
                                 std::span<const std::byte> packet, size_t pnOffset, std::span<std::byte> scratch);

// The packet number closest to the next expected one (RFC 9000 appendix A.3).
int64_t DecodePacketNumber(int64_t largest, uint64_t truncated, size_t pnLength);

}  // namespace zelk::sniffer
