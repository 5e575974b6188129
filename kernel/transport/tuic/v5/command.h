// The commands of TUIC version 5: each a head (version 5, then the command's type) and the
// command's fields, integers big-endian. Authenticate and Dissociate travel on unidirectional
// streams, Connect at the head of a bidirectional stream, Packet in a QUIC datagram or on a
// unidirectional stream of its own, Heartbeat in a datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/tuic/v5/address.h"
#include "kernel/transport/tuic/v5/byte_reader.h"

namespace zelk::tuic::v5 {

inline constexpr uint8_t Version = 5;

enum class CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
};
// The command's name; "UnknowCommand: 0x9" for a value that names none.
std::string String(CommandType t);

struct CommandHead {
  uint8_t VER = Version;
  CommandType TYPE = CommandType::Authenticate;

  static constexpr size_t BytesLen = 2;
  void WriteTo(std::vector<std::byte>& out) const;
};

// Each command writes the head of its own type; a command read back keeps none.
struct Authenticate {
  std::array<std::byte, 16> UUID{};  // the user's UUID, raw
  std::array<std::byte, 32> TOKEN{};

  static constexpr size_t BytesLen = 50;
  void WriteTo(std::vector<std::byte>& out) const;
};

struct Connect {
  Address ADDR;

  size_t BytesLen() const { return CommandHead::BytesLen + ADDR.BytesLen(); }
  void WriteTo(std::vector<std::byte>& out) const;
};

struct Packet {
  uint16_t ASSOC_ID = 0;
  uint16_t PKT_ID = 0;     // shared by the fragments of one packet
  uint8_t FRAG_TOTAL = 1;  // 1 for a whole packet
  uint8_t FRAG_ID = 0;
  Address ADDR;                 // type 0xFF on every fragment but the first
  std::vector<std::byte> DATA;  // SIZE on the wire is its length

  // 10 + the address's BytesLen + DATA: the encoded size unless the address is type 0xFF.
  size_t BytesLen() const { return 10 + ADDR.BytesLen() + DATA.size(); }
  // Fails, writing nothing, when DATA is longer than SIZE can say.
  Result<void> WriteTo(std::vector<std::byte>& out) const;
};

// Writes a Packet command from its parts, as Packet::WriteTo does: the fragments of one
// payload are written from views into it, without a Packet each.
Result<void> WritePacket(std::vector<std::byte>& out, uint16_t assoc_id, uint16_t pkt_id, uint8_t frag_total,
                         uint8_t frag_id, const Address& addr, std::span<const std::byte> data);

struct Dissociate {
  uint16_t ASSOC_ID = 0;

  static constexpr size_t BytesLen = 4;
  void WriteTo(std::vector<std::byte>& out) const;
};

struct Heartbeat {
  static constexpr size_t BytesLen = 2;
  void WriteTo(std::vector<std::byte>& out) const { CommandHead{Version, CommandType::Heartbeat}.WriteTo(out); }
};

// The header of a whole packet to an IPv6 address, the largest for an IP destination: the
// fragment size a datagram limit leaves is that limit minus this.
inline constexpr size_t PacketOverheadV5 = 29;
// The largest UDP relay payload that a version 5 configuration may ask for.
inline constexpr size_t MaxRelayPayloadV5 = 1170;

// Reading from bytes at hand. Each *WithHead checks the head's type first and fails with
// "error command type: <name>" reading nothing; fields end early with "EOF" or "unexpected EOF".
Result<CommandHead> ReadCommandHead(ByteReader& r);
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, ByteReader& r);
Result<Connect> ReadConnectWithHead(CommandHead head, ByteReader& r);
// DATA is copied out in SIZE bytes; bytes after it are left unread.
Result<Packet> ReadPacketWithHead(CommandHead head, ByteReader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead head, ByteReader& r);
Result<Heartbeat> ReadHeartbeatWithHead(CommandHead head, ByteReader& r);
Result<Connect> ReadConnect(ByteReader& r);
Result<Packet> ReadPacket(ByteReader& r);

}  // namespace zelk::tuic::v5
