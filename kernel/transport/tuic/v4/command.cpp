/*
 * Encodes and decodes the protocol's commands. Writers append to the caller's vector, the head
 * first and then the fields in wire order. The readers over ByteReader do the parsing, and those
 * over BufferedReader pass them to v5::DecodeBuffered as callbacks. A WithHead reader expects the
 * head to be consumed already, so a caller can read the head, choose by its type and then read the
 * fields.
 */
#include "kernel/transport/tuic/v4/command.h"

#include <fmt/format.h>

#include "kernel/common/blake3/blake3.h"
#include "kernel/transport/tuic/types/command_head.h"
#include "kernel/transport/tuic/v5/buffered_decode.h"

namespace zelk::tuic::v4 {
namespace {

void WriteHead(std::vector<std::byte>& out, CommandType t) {
  out.push_back(std::byte(Version));
  out.push_back(std::byte(t));
}

// High half first: 0x12345678 is appended as 0x1234 and then 0x5678, giving the bytes 12 34 56 78.
void AppendUint32(std::vector<std::byte>& out, uint32_t v) {
  v5::AppendUint16(out, uint16_t(v >> 16));
  v5::AppendUint16(out, uint16_t(v & 0xFFFF));
}

Result<uint32_t> ReadUint32(ByteReader& r) {
  auto b = r.ReadFull(4);
  if (!b) return Fail(b.error());
  uint32_t v = 0;
  // Shifts earlier bytes up as each new one arrives: 00 00 01 02 gives 0, 0, 1 and then 1 * 256 +
  // 2 = 258.
  for (auto c : *b) v = v << 8 | uint8_t(c);
  return v;
}

Result<void> CheckType(CommandHead head, CommandType want) { return types::CheckCommandType(head, want); }

}  // namespace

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
    case CommandType::Response:
      return "Response";
  }
  // CommandType has a fixed underlying type, so it can hold a byte that matches no enumerator;
  // such values end up here.
  return fmt::format("UnknowCommand: {:#x}", uint8_t(t));
}

std::array<std::byte, 32> GenTKN(std::string_view token) {
  // The length asked for must match the size of `out`, as the copy below has no bound of its own.
  auto h = blake3::Hash(std::as_bytes(std::span(token.data(), token.size())), 32);
  std::array<std::byte, 32> out{};
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

// No length is written before ADDR, so its end must follow from TYPE or from the address bytes
// themselves.
void WriteAddress(std::vector<std::byte>& out, const Address& a) {
  out.push_back(std::byte(a.TYPE));
  out.insert(out.end(), a.ADDR.begin(), a.ADDR.end());
  v5::AppendUint16(out, a.PORT);
}

Result<Address> ReadAddress(ByteReader& r) { return v5::ReadAddressPortAlways(r, true); }

void Authenticate::WriteTo(std::vector<std::byte>& out) const {
  WriteHead(out, CommandType::Authenticate);
  out.insert(out.end(), TKN.begin(), TKN.end());
}

void Connect::WriteTo(std::vector<std::byte>& out) const {
  WriteHead(out, CommandType::Connect);
  WriteAddress(out, ADDR);
}

Result<void> WritePacket(std::vector<std::byte>& out, uint32_t assoc_id, const Address& addr,
                         std::span<const std::byte> data) {
  // Checked before the head goes out, so a failure leaves `out` unchanged. 65535 bytes still fit;
  // 65536 would be cast to a LEN of 0 with all the data behind it.
  if (data.size() > 0xFFFF) return Fail(Errorf("tuic: packet data of {} bytes is too long", data.size()));
  WriteHead(out, CommandType::Packet);
  // LEN stands before the address, not next to the data it counts. With a 4-byte address and 100
  // bytes of data the command takes 2 + 4 + 2 + (1 + 4 + 2) + 100 = 115 bytes, which agrees with
  // BytesLen.
  AppendUint32(out, assoc_id);
  v5::AppendUint16(out, uint16_t(data.size()));
  WriteAddress(out, addr);
  out.insert(out.end(), data.begin(), data.end());
  return {};
}

void Dissociate::WriteTo(std::vector<std::byte>& out) const {
  WriteHead(out, CommandType::Dissociate);
  AppendUint32(out, ASSOC_ID);
}

void Response::WriteTo(std::vector<std::byte>& out) const {
  WriteHead(out, CommandType::Response);
  out.push_back(std::byte(RESULT));
}

Result<CommandHead> ReadCommandHead(ByteReader& r) { return types::ReadCommandHead<CommandHead>(r); }

Result<Authenticate> ReadAuthenticateWithHead(CommandHead head, ByteReader& r) {
  if (auto ok = CheckType(head, CommandType::Authenticate); !ok) return Fail(ok.error());
  Authenticate a;
  auto tkn = r.ReadFull(a.TKN.size());
  if (!tkn) return Fail(tkn.error());
  std::copy(tkn->begin(), tkn->end(), a.TKN.begin());
  return a;
}

Result<Connect> ReadConnectWithHead(CommandHead head, ByteReader& r) {
  // The shared reader is given this version's address reader, which expects a port after every
  // address type.
  return types::ReadConnectWithHead<Connect>(head, r, [](ByteReader& b) { return v4::ReadAddress(b); });
}

Result<Packet> ReadPacketWithHead(CommandHead head, ByteReader& r) {
  if (auto ok = CheckType(head, CommandType::Packet); !ok) return Fail(ok.error());
  auto assoc = ReadUint32(r);
  if (!assoc) return Fail(assoc.error());
  auto len = r.ReadUint16();
  if (!len) return Fail(len.error());
  auto addr = v4::ReadAddress(r);
  if (!addr) return Fail(addr.error());
  // LEN was read before the address but is used only now, once the address has been consumed.
  auto data = r.ReadFull(*len);
  if (!data) return Fail(data.error());
  return Packet{*assoc, std::move(*addr), std::vector<std::byte>(data->begin(), data->end())};
}

Result<Dissociate> ReadDissociateWithHead(CommandHead head, ByteReader& r) {
  if (auto ok = CheckType(head, CommandType::Dissociate); !ok) return Fail(ok.error());
  auto assoc = ReadUint32(r);
  if (!assoc) return Fail(assoc.error());
  return Dissociate{*assoc};
}

Result<Heartbeat> ReadHeartbeatWithHead(CommandHead head, ByteReader&) {
  // A heartbeat has no fields, so checking the type is all there is to do and the reader is left
  // untouched.
  if (auto ok = CheckType(head, CommandType::Heartbeat); !ok) return Fail(ok.error());
  return Heartbeat{};
}

Result<Response> ReadResponseWithHead(CommandHead head, ByteReader& r) {
  if (auto ok = CheckType(head, CommandType::Response); !ok) return Fail(ok.error());
  auto result = r.ReadByte();
  if (!result) return Fail(result.error());
  // The result byte is passed on unjudged, even if it is neither Succeeded nor Failed; the caller
  // decides what it means.
  return Response{*result};
}

Result<Packet> ReadPacket(ByteReader& r) {
  // The qualified name turns off argument-dependent lookup, which could otherwise bring in
  // functions of the same name from the namespace of ByteReader.
  auto head = v4::ReadCommandHead(r);
  if (!head) return Fail(head.error());
  return ReadPacketWithHead(*head, r);
}

netio::Task<Result<CommandHead>> ReadCommandHead(net::BufferedReader& r) {
  return v5::DecodeBuffered<CommandHead>(r, [](ByteReader& b) { return v4::ReadCommandHead(b); });
}

netio::Task<Result<Authenticate>> ReadAuthenticateWithHead(CommandHead head, net::BufferedReader& r) {
  // `head` is captured by value because the returned task can outlive this function's parameters.
  // The reader is only referenced, so it must stay alive until the task is done.
  return v5::DecodeBuffered<Authenticate>(r, [head](ByteReader& b) { return ReadAuthenticateWithHead(head, b); });
}

// Head and fields are decoded in one callback, so nothing of the command may have been read from
// the stream before.
netio::Task<Result<Connect>> ReadConnect(net::BufferedReader& r) {
  return v5::DecodeBuffered<Connect>(r, [](ByteReader& b) -> Result<Connect> {
    auto head = v4::ReadCommandHead(b);
    if (!head) return Fail(head.error());
    return ReadConnectWithHead(*head, b);
  });
}

netio::Task<Result<Packet>> ReadPacketWithHead(CommandHead head, net::BufferedReader& r) {
  return v5::DecodeBuffered<Packet>(r, [head](ByteReader& b) { return ReadPacketWithHead(head, b); });
}

netio::Task<Result<Dissociate>> ReadDissociateWithHead(CommandHead head, net::BufferedReader& r) {
  return v5::DecodeBuffered<Dissociate>(r, [head](ByteReader& b) { return ReadDissociateWithHead(head, b); });
}

// Takes the head as well, so it must start at the first byte of the server's answer. Another
// command there gives a type error instead of a Response.
netio::Task<Result<Response>> ReadResponse(net::BufferedReader& r) {
  return v5::DecodeBuffered<Response>(r, [](ByteReader& b) -> Result<Response> {
    auto head = v4::ReadCommandHead(b);
    if (!head) return Fail(head.error());
    return ReadResponseWithHead(*head, b);
  });
}

}  // namespace zelk::tuic::v4
