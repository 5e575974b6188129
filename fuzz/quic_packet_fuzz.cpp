// QUIC packet headers and frames over arbitrary datagrams. The first byte picks the length of
// short-header connection IDs (its low five bits, up to 20) and, with its top bits, whether the
// rest is walked as a datagram of coalesced packets whose payloads are parsed as frames, or
// sealed as the payload of a client Initial and opened again. Checked beyond "no crash":
// every header lies inside its datagram, every parsed frame encodes to what FrameSize says and
// parses back to the same encoding, and a sealed packet opens to its plaintext.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "kernel/transport/quic/crypto/packet_protection.h"
#include "kernel/transport/quic/wire/frame.h"
#include "kernel/transport/quic/wire/header.h"

namespace wire = zelk::quic::wire;
namespace qcrypto = zelk::quic::crypto;

namespace {

void CheckFrames(wire::ByteView payload) {
  auto frames = wire::ParseFrames(payload);
  if (!frames) {
    ZELK_FUZZ_CHECK(!frames.error().ToError().Message().empty(), "a refusal says why");
    return;
  }
  size_t total = 0;
  for (const auto& f : *frames) {
    wire::Bytes once;
    wire::WriteFrame(once, f);
    ZELK_FUZZ_CHECK(once.size() == wire::FrameSize(f), "FrameSize is the written size");
    total += once.size();
    wire::Reader r(once);
    auto back = wire::ParseFrame(r);
    ZELK_FUZZ_CHECK(back.has_value() && r.Empty(), "a written frame parses whole");
    ZELK_FUZZ_CHECK(wire::FrameType(*back) == wire::FrameType(f), "a written frame keeps its type");
    wire::Bytes twice;
    wire::WriteFrame(twice, *back);
    ZELK_FUZZ_CHECK(twice == once, "a written frame parses back to itself");
  }
  ZELK_FUZZ_CHECK(total <= payload.size(), "shortest encodings never grow a payload");
}

void WalkDatagram(wire::ByteView datagram, size_t short_len) {
  while (!datagram.empty()) {
    auto h = wire::ParseHeader(datagram, short_len);
    if (!h) return;
    ZELK_FUZZ_CHECK(h->packet_len > 0 && h->packet_len <= datagram.size(), "a packet lies in its datagram");
    ZELK_FUZZ_CHECK(h->pn_offset <= h->packet_len, "the packet number lies in its packet");
    ZELK_FUZZ_CHECK(h->dcid.Size() <= wire::kMaxConnectionIdLen, "connection ids are bounded");
    const bool protected_payload = h->type == wire::PacketType::kInitial || h->type == wire::PacketType::kZeroRtt ||
                                   h->type == wire::PacketType::kHandshake || h->type == wire::PacketType::kOneRtt;
    if (protected_payload) {
      // Read as if the packet number were one byte and the payload unprotected.
      CheckFrames(datagram.subspan(h->pn_offset + 1, h->packet_len - h->pn_offset - 1));
    }
    datagram = datagram.subspan(h->packet_len);
  }
}

void SealAndOpen(wire::ByteView payload, uint32_t version) {
  const wire::ConnectionId dcid(payload.first(std::min<size_t>(payload.size(), 8)));
  auto keys = qcrypto::DeriveInitialKeys(version, dcid.View());
  ZELK_FUZZ_CHECK(keys.has_value(), "initial keys derive for every id");
  wire::Bytes packet;
  // Pad short payloads so that the sample exists, as a sender must.
  wire::Bytes body(payload.begin(), payload.end());
  if (body.size() < 4) body.resize(4, 0);
  const size_t pn_offset = wire::WriteLongHeader(packet, wire::PacketType::kInitial, version, dcid, {}, {}, 7, 2,
                                                 body.size(), qcrypto::kAeadTagSize);
  packet.insert(packet.end(), body.begin(), body.end());
  ZELK_FUZZ_CHECK(qcrypto::SealPacket(packet, 0, pn_offset, 2, 7, keys->client).has_value(), "sealing works");
  auto h = wire::ParseHeader(packet, 0);
  ZELK_FUZZ_CHECK(h.has_value() && h->packet_len == packet.size(), "a sealed packet parses");
  auto fields = qcrypto::RemoveHeaderProtection(packet, h->pn_offset, 6, *keys->client.hp);
  ZELK_FUZZ_CHECK(fields.has_value() && fields->pn == 7, "header protection comes off");
  auto plain = qcrypto::OpenPayload(packet, *fields, *keys->client.aead);
  ZELK_FUZZ_CHECK(plain.has_value() && std::equal(plain->begin(), plain->end(), body.begin(), body.end()),
                  "a sealed packet opens to its plaintext");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const wire::ByteView rest(data + 1, size - 1);
  if (mode & 0x80) {
    if (size > 2000) return 0;
    SealAndOpen(rest, mode & 0x40 ? wire::kVersion2 : wire::kVersion1);
    return 0;
  }
  WalkDatagram(rest, std::min<size_t>(mode & 0x1f, wire::kMaxConnectionIdLen));
  if (mode & 0x40) CheckFrames(rest);
  return 0;
}
