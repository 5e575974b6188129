// OpenVPN 2.x wire vocabulary: the packet opcodes, the control packet in its plain form and
// its hand-off to a protection wrapper (tls-auth, tls-crypt). Integers on the wire are
// big-endian; byte 0 of every packet holds the opcode in bits 7 to 3 and the key id in bits 2
// to 0.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::transport::openvpn {

enum class Opcode : uint8_t {
  P_CONTROL_HARD_RESET_CLIENT_V1 = 1,
  P_CONTROL_HARD_RESET_SERVER_V1 = 2,
  P_CONTROL_SOFT_RESET_V1 = 3,
  P_CONTROL_V1 = 4,
  P_ACK_V1 = 5,
  P_DATA_V1 = 6,
  P_CONTROL_HARD_RESET_CLIENT_V2 = 7,
  P_CONTROL_HARD_RESET_SERVER_V2 = 8,
  P_DATA_V2 = 9,
  P_CONTROL_HARD_RESET_CLIENT_V3 = 10,
  P_CONTROL_WKC_V1 = 11,
};

// "P_UNKNOWN" for 0 and 12 on.
std::string_view String(Opcode op);
bool IsControl(Opcode op);
// Control opcodes but P_ACK_V1 carry a message id and a payload.
bool HasMessageID(Opcode op);

inline constexpr size_t kControlHeaderSize = 9;  // opcode and key id, local session
inline constexpr size_t kMaxAcks = 8;

using SessionID = std::array<uint8_t, 8>;
using Bytes = std::vector<uint8_t>;

struct ControlPacket {
  Opcode opcode = Opcode::P_CONTROL_V1;
  uint8_t keyID = 0;  // only its low 3 bits are sent
  SessionID localSession{};
  std::vector<uint32_t> ackIDs;  // at most kMaxAcks
  SessionID ackRemoteSession{};  // on the wire only with acknowledgements
  uint32_t messageID = 0;        // on the wire only when HasMessageID
  Bytes payload;                 // likewise

  // Everything after the 9-byte header: "opcode %s is not a control opcode", "too many ack
  // ids: %d".
  Result<Bytes> EncodePlain() const;
};

// The protection of control packets: the header stays in clear, the plain body goes in.
class ControlCryptor {
 public:
  virtual ~ControlCryptor() = default;
  virtual Result<Bytes> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t netTime,
                             std::span<const uint8_t> plain) = 0;
  struct Unwrapped {
    Bytes header;
    uint32_t packetID = 0, netTime = 0;
    Bytes plain;
  };
  virtual Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) = 0;
};

struct ControlBody {
  std::vector<uint32_t> ackIDs;
  SessionID ackRemoteSession{};  // zero without acknowledgements
  uint32_t messageID = 0;        // 0 for P_ACK_V1
  Bytes payload;
};
// The plain body of a control packet of that opcode; the results own their bytes.
Result<ControlBody> DecodeControlPlain(Opcode op, std::span<const uint8_t> body);

// The whole packet, through the cryptor when there is one.
Result<Bytes> Encode(const ControlPacket& p, ControlCryptor* cryptor, uint32_t packetID, uint32_t netTime);

struct DecodedControl {
  ControlPacket packet;
  uint32_t packetID = 0, netTime = 0;  // 0 without a cryptor
};
Result<DecodedControl> DecodeControlPacket(ControlCryptor* cryptor, std::span<const uint8_t> bytes);

// The opcode and key id of any packet's first byte.
inline Opcode OpcodeOf(uint8_t first) { return static_cast<Opcode>(first >> 3); }
inline uint8_t KeyIDOf(uint8_t first) { return first & 7; }

}  // namespace zelk::transport::openvpn
