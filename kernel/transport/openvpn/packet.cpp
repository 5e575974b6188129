/*
 * Turns control packets into bytes and back. Encoding builds the plain body first, then puts the
 * 9-byte header before it, or hands both to the cryptor, whose result is the whole packet.
 * Decoding runs the other way: it splits or unwraps the header, checks the opcode and only then
 * parses the body, whose layout depends on that opcode. Lengths are checked before the bytes they
 * cover are read, and a refusal comes back as an error result. No state is kept between calls.
 */
#include "kernel/transport/openvpn/packet.h"

namespace zelk::transport::openvpn {
namespace {

void PutBE32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Needs at least four bytes; callers check the length first. Widening to uint32_t before the shift
// keeps a first byte of 128 or more out of the sign bit of an int.
uint32_t BE32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

Error NotControl(Opcode op) { return Errorf("opcode {} is not a control opcode", String(op)); }

}  // namespace

std::string_view String(Opcode op) {
  switch (op) {
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V1:
      return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V1:
      return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::P_CONTROL_SOFT_RESET_V1:
      return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::P_CONTROL_V1:
      return "P_CONTROL_V1";
    case Opcode::P_ACK_V1:
      return "P_ACK_V1";
    case Opcode::P_DATA_V1:
      return "P_DATA_V1";
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V2:
      return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V2:
      return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::P_DATA_V2:
      return "P_DATA_V2";
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V3:
      return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::P_CONTROL_WKC_V1:
      return "P_CONTROL_WKC_V1";
  }
  return "P_UNKNOWN";
}

bool IsControl(Opcode op) {
  const auto v = static_cast<uint8_t>(op);
  // Opcodes 1 to 11 are contiguous, so the range test leaves just the two data opcodes to exclude.
  return v >= 1 && v <= 11 && op != Opcode::P_DATA_V1 && op != Opcode::P_DATA_V2;
}

bool HasMessageID(Opcode op) { return IsControl(op) && op != Opcode::P_ACK_V1; }

Result<Bytes> ControlPacket::EncodePlain() const {
  if (!IsControl(opcode)) return Fail(NotControl(opcode));
  if (ackIDs.size() > kMaxAcks) return Failf("too many ack ids: {}", ackIDs.size());
  Bytes out;
  // An upper bound: the 8 session bytes and 4 id bytes are counted even when they are not written.
  out.reserve(1 + 4 * ackIDs.size() + 8 + 4 + payload.size());
  out.push_back(static_cast<uint8_t>(ackIDs.size()));
  for (uint32_t id : ackIDs) PutBE32(out, id);
  if (!ackIDs.empty()) out.insert(out.end(), ackRemoteSession.begin(), ackRemoteSession.end());
  if (HasMessageID(opcode)) {
    PutBE32(out, messageID);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

Result<ControlBody> DecodeControlPlain(Opcode op, std::span<const uint8_t> body) {
  if (body.empty()) return Fail(Error("control payload too short"));
  const size_t n = body[0];
  if (n > kMaxAcks) return Failf("control ack array exceeds {} entries", kMaxAcks);
  // With n = 2 the count and ids need 1 + 8 = 9 bytes. Passing this also keeps at within the body,
  // so the subtractions below cannot wrap around.
  if (body.size() < 1 + 4 * n) return Fail(Error("control ack array truncated"));
  ControlBody out;
  size_t at = 1;
  for (size_t i = 0; i < n; ++i, at += 4) out.ackIDs.push_back(BE32(body.subspan(at, 4)));
  if (n > 0) {
    if (body.size() - at < 8) return Fail(Error("control ack remote session truncated"));
    std::copy_n(body.begin() + static_cast<long>(at), 8, out.ackRemoteSession.begin());
    at += 8;
  }
  if (HasMessageID(op)) {
    if (body.size() - at < 4) return Fail(Error("control message id truncated"));
    out.messageID = BE32(body.subspan(at, 4));
    at += 4;
    out.payload.assign(body.begin() + static_cast<long>(at), body.end());
  } else if (at != body.size()) {
    // P_ACK_V1 must end right after its acknowledgements, so even one extra byte refuses the
    // packet.
    return Fail(Error("ack packet has trailing payload"));
  }
  return out;
}

Result<Bytes> Encode(const ControlPacket& p, ControlCryptor* cryptor, uint32_t packetID, uint32_t netTime) {
  auto body = p.EncodePlain();
  if (!body) return Fail(std::move(body.error()));
  std::array<uint8_t, kControlHeaderSize> header{};
  // Without the mask a larger key id would spill into the opcode bits: key id 9 with opcode 4
  // gives 32 | 1 = 33.
  header[0] = static_cast<uint8_t>(static_cast<uint8_t>(p.opcode) << 3 | (p.keyID & 7));
  std::copy(p.localSession.begin(), p.localSession.end(), header.begin() + 1);
  if (cryptor) return cryptor->Wrap(header, packetID, netTime, *body);
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<DecodedControl> DecodeControlPacket(ControlCryptor* cryptor, std::span<const uint8_t> bytes) {
  DecodedControl d;
  Bytes header, body;
  if (cryptor) {
    auto u = cryptor->Unwrap(bytes);
    if (!u) return Fail(std::move(u.error()));
    // The header's last 8 bytes are copied into the fixed-size session array below, so a cryptor
    // returning a longer header would overrun it.
    if (u->header.size() != kControlHeaderSize) return Failf("invalid control header length {}", u->header.size());
    header = std::move(u->header);
    body = std::move(u->plain);
    d.packetID = u->packetID;
    d.netTime = u->netTime;
  } else {
    // One byte more than the header, because every body has at least its acknowledgement count.
    if (bytes.size() < kControlHeaderSize + 1) return Fail(Error("control packet too short"));
    header.assign(bytes.begin(), bytes.begin() + kControlHeaderSize);
    body.assign(bytes.begin() + kControlHeaderSize, bytes.end());
  }
  const Opcode op = OpcodeOf(header[0]);
  // Must come before the body is parsed: DecodeControlPlain does not refuse data opcodes and would
  // read them by the rules of P_ACK_V1.
  if (!IsControl(op)) return Fail(NotControl(op));
  auto plain = DecodeControlPlain(op, body);
  if (!plain) return Fail(std::move(plain.error()));
  auto& p = d.packet;
  p.opcode = op;
  p.keyID = KeyIDOf(header[0]);
  std::copy(header.begin() + 1, header.end(), p.localSession.begin());
  p.ackIDs = std::move(plain->ackIDs);
  p.ackRemoteSession = plain->ackRemoteSession;
  p.messageID = plain->messageID;
  p.payload = std::move(plain->payload);
  return d;
}

}  // namespace zelk::transport::openvpn
