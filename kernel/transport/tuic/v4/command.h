// The commands of TUIC version 4: a head (version 4, then the type) and the fields, integers
// big-endian. A shared 32-byte token authenticates, every relay is answered with Response, UDP
// associations have 32-bit ids and packets are never fragmented. Addresses are those of version
// 5 without the "no address" type: the port is always there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/net/buffered.h"
#include "kernel/transport/tuic/v5/address.h"

namespace zelk::tuic::v4 {

using v5::Address;
using v5::ByteReader;

inline constexpr uint8_t Version = 4;

enum class CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  Packet = 2,
  Dissociate = 3,
  Heartbeat = 4,
  Response = 0xFF,
};
// "UnknowCommand: 0x9" for a value that names none.
std::string String(CommandType t);

struct CommandHead {
  uint8_t VER = Version;
  CommandType TYPE = CommandType::Authenticate;
};

struct Authenticate {
  std::array<std::byte, 32> TKN{};
  void WriteTo(std::vector<std::byte>& out) const;
};
struct Connect {
  Address ADDR;
  void WriteTo(std::vector<std::byte>& out) const;
};
struct Packet {
  uint32_t ASSOC_ID = 0;
  Address ADDR;
  std::vector<std::byte> DATA;  // LEN on the wire is its length

  // 11 + the address bytes + DATA: the encoded size.
  size_t BytesLen() const { return 11 + ADDR.ADDR.size() + DATA.size(); }
};
// Fails, writing nothing, when the data is longer than LEN can say.
Result<void> WritePacket(std::vector<std::byte>& out, uint32_t assoc_id, const Address& addr,
                         std::span<const std::byte> data);
struct Dissociate {
  uint32_t ASSOC_ID = 0;
  void WriteTo(std::vector<std::byte>& out) const;
};
struct Heartbeat {};
struct Response {
  static constexpr uint8_t Succeeded = 0x00;
  static constexpr uint8_t Failed = 0xFF;
  uint8_t RESULT = Succeeded;
  void WriteTo(std::vector<std::byte>& out) const;
};

// The header of a packet to the IPv6 unspecified address with no data.
inline constexpr size_t PacketOverheadV4 = 27;

// The token of Authenticate: the BLAKE3 hash of the token text.
std::array<std::byte, 32> GenTKN(std::string_view token);

// Type, address bytes (none for a type it does not know) and the port, always.
Result<Address> ReadAddress(ByteReader& r);
void WriteAddress(std::vector<std::byte>& out, const Address& a);

// From bytes at hand: "error command type: <name>" for another type, "EOF" or "unexpected EOF"
// when the bytes end early.
Result<CommandHead> ReadCommandHead(ByteReader& r);
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, ByteReader& r);
Result<Connect> ReadConnectWithHead(CommandHead head, ByteReader& r);
// DATA is LEN bytes; bytes after them are left unread.
Result<Packet> ReadPacketWithHead(CommandHead head, ByteReader& r);
Result<Dissociate> ReadDissociateWithHead(CommandHead head, ByteReader& r);
Result<Heartbeat> ReadHeartbeatWithHead(CommandHead head, ByteReader& r);
Result<Response> ReadResponseWithHead(CommandHead head, ByteReader& r);
Result<Packet> ReadPacket(ByteReader& r);

// The same from a buffered stream.
netio::Task<Result<CommandHead>> ReadCommandHead(net::BufferedReader& r);
netio::Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::BufferedReader& r);
netio::Task<Result<Connect>> ReadConnect(net::BufferedReader& r);
netio::Task<Result<Packet>> ReadPacketWithHead(CommandHead head, net::BufferedReader& r);
netio::Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, net::BufferedReader& r);
netio::Task<Result<Response>> ReadResponse(net::BufferedReader& r);

}  // namespace zelk::tuic::v4
