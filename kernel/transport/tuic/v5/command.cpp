/*
 * Turns commands into bytes and back. Each WriteTo appends to the caller's vector, head first, so
 * a command can follow bytes already there. The readers take fields from a ByteReader in wire
 * order and return the first error unchanged; they keep no state of their own, which lets
 * DecodeBuffered run them again from the start once more bytes have come.
 */
#include "kernel/transport/tuic/v5/command.h"

#include <fmt/format.h>

#include "kernel/transport/tuic/types/command_head.h"

namespace zelk::tuic::v5 {
namespace {

// Called before any field is read, so that a mismatch leaves the reader just after the head.
Result<void> CheckType(CommandHead head, CommandType want) { return types::CheckCommandType(head, want); }

}  // namespace

// The type may come from a byte on the wire and hold any value from 0 to 255, so values outside
// the enumerators must reach the return after the switch.
std::string String(CommandType t) {
  switch (t) {
    case CommandType::Authenticate:
      return "Authenticate";
    case CommandType::Connect:
      return "Connect";
    case CommandType::Packet:
      return "Packet";
    case CommandType::Dissociate:
      return "Dissociate";
    case CommandType::Heartbeat:
      return "Heartbeat";
  }
  // The cast gives fmt an integer to print in hex, with a 0x prefix and no padding: 9 becomes 0x9.
  return fmt::format("UnknowCommand: {:#x}", uint8_t(t));
}

void CommandHead::WriteTo(std::vector<std::byte>& out) const {
  out.push_back(std::byte(VER));
  out.push_back(std::byte(TYPE));
}

void Authenticate::WriteTo(std::vector<std::byte>& out) const {
  CommandHead{Version, CommandType::Authenticate}.WriteTo(out);
  out.insert(out.end(), UUID.begin(), UUID.end());
  out.insert(out.end(), TOKEN.begin(), TOKEN.end());
}

// No length covers the whole command: the address marks its own end, and relayed bytes may follow
// at once.
void Connect::WriteTo(std::vector<std::byte>& out) const {
  CommandHead{Version, CommandType::Connect}.WriteTo(out);
  ADDR.WriteTo(out);
}

Result<void> WritePacket(std::vector<std::byte>& out, uint16_t assoc_id, uint16_t pkt_id, uint8_t frag_total,
                         uint8_t frag_id, const Address& addr, std::span<const std::byte> data) {
  // Checked before the first append, so that a refusal leaves out untouched. 65535 bytes pass,
  // 65536 do not, and the narrowing cast below loses nothing.
  if (data.size() > 0xFFFF) return Fail(Errorf("tuic: packet data of {} bytes is too long", data.size()));
  CommandHead{Version, CommandType::Packet}.WriteTo(out);
  AppendUint16(out, assoc_id);
  AppendUint16(out, pkt_id);
  out.push_back(std::byte(frag_total));
  out.push_back(std::byte(frag_id));
  // The size stands before the address but counts the data alone: for "abc" it is 00 03, whatever
  // the address takes up.
  AppendUint16(out, uint16_t(data.size()));
  addr.WriteTo(out);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

Result<void> Packet::WriteTo(std::vector<std::byte>& out) const {
  return WritePacket(out, ASSOC_ID, PKT_ID, FRAG_TOTAL, FRAG_ID, ADDR, DATA);
}

void Dissociate::WriteTo(std::vector<std::byte>& out) const {
  CommandHead{Version, CommandType::Dissociate}.WriteTo(out);
  AppendUint16(out, ASSOC_ID);
}

Result<CommandHead> ReadCommandHead(ByteReader& r) { return types::ReadCommandHead<CommandHead>(r); }

// ReadFull returns views into the reader's input, so both fields are copied into arrays the result
// owns.
Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, ByteReader& r) {
  if (auto ok = CheckType(head, CommandType::Authenticate); !ok) return Fail(ok.error());
  Authenticate c;
  auto uuid = r.ReadFull(c.UUID.size());
  if (!uuid) return Fail(uuid.error());
  std::copy(uuid->begin(), uuid->end(), c.UUID.begin());
  auto token = r.ReadFull(c.TOKEN.size());
  if (!token) return Fail(token.error());
  std::copy(token->begin(), token->end(), c.TOKEN.begin());
  return c;
}

// The address decoder is passed in because the shared template takes its command type, and so its
// address type, from the caller.
Result<Connect> ReadConnectWithHead(CommandHead head, ByteReader& r) {
  return types::ReadConnectWithHead<Connect>(head, r, [](ByteReader& b) { return ReadAddress(b); });
}

// Fields must be read in the order WritePacket writes them. The Packet is filled only after every
// read has succeeded, so a short input never yields a partial one.
Result<Packet> ReadPacketWithHead(CommandHead head, ByteReader& r) {
  if (auto ok = CheckType(head, CommandType::Packet); !ok) return Fail(ok.error());
  Packet p;
  auto assoc = r.ReadUint16();
  if (!assoc) return Fail(assoc.error());
  auto pkt = r.ReadUint16();
  if (!pkt) return Fail(pkt.error());
  auto total = r.ReadByte();
  if (!total) return Fail(total.error());
  auto id = r.ReadByte();
  if (!id) return Fail(id.error());
  auto size = r.ReadUint16();
  if (!size) return Fail(size.error());
  auto addr = ReadAddress(r);
  if (!addr) return Fail(addr.error());
  // Needs the whole SIZE at once and checks it against the input before anything is allocated.
  // When it fails, Wanted covers the complete command: with 11 bytes read and SIZE 3 it is 14.
  // SIZE 0 succeeds with empty data.
  auto data = r.ReadFull(*size);
  if (!data) return Fail(data.error());
  p.ASSOC_ID = *assoc;
  p.PKT_ID = *pkt;
  p.FRAG_TOTAL = *total;
  p.FRAG_ID = *id;
  p.ADDR = std::move(*addr);
  // A copy, because the view ends with the datagram or stream buffer it points into.
  p.DATA.assign(data->begin(), data->end());
  return p;
}

Result<Dissociate> ReadDissociateWithHead(CommandHead head, ByteReader& r) {
  if (auto ok = CheckType(head, CommandType::Dissociate); !ok) return Fail(ok.error());
  auto assoc = r.ReadUint16();
  if (!assoc) return Fail(assoc.error());
  return Dissociate{*assoc};
}

// The command has no fields, so the type check is all there is; the reader is taken only to match
// the other signatures.
Result<Heartbeat> ReadHeartbeatWithHead(CommandHead head, ByteReader&) {
  if (auto ok = CheckType(head, CommandType::Heartbeat); !ok) return Fail(ok.error());
  return Heartbeat{};
}

// Head and body come from one reader, so Consumed afterwards covers the whole command.
Result<Connect> ReadConnect(ByteReader& r) {
  auto head = ReadCommandHead(r);
  if (!head) return Fail(head.error());
  return ReadConnectWithHead(*head, r);
}

Result<Packet> ReadPacket(ByteReader& r) {
  auto head = ReadCommandHead(r);
  if (!head) return Fail(head.error());
  return ReadPacketWithHead(*head, r);
}

}  // namespace zelk::tuic::v5
