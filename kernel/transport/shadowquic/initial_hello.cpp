/*
 * Gathers a TLS ClientHello from a client's QUIC Initial packets without setting up a connection.
 * Add walks the packets coalesced in one datagram, opens each with the client keys derived from
 * its own version and destination ID, and files the CRYPTO data by offset; it then joins the
 * pieces and checks them against the length in the handshake header. The pieces outlive the call,
 * so the datagrams of one client must go to the same object, in whatever order they come.
 */
#include "kernel/transport/shadowquic/initial_hello.h"

#include <variant>

#include "kernel/transport/quic/crypto/packet_protection.h"
#include "kernel/transport/quic/wire/frame.h"
#include "kernel/transport/quic/wire/header.h"

namespace zelk::shadowquic {

namespace wire = quic::wire;
namespace qcrypto = quic::crypto;

InitialHello::Step InitialHello::Add(std::span<const uint8_t> datagram) {
  bool added = false;
  std::vector<uint8_t> packet;
  while (!datagram.empty()) {
    auto h = wire::ParseHeader(datagram, 0);
    // Stopping here keeps what earlier packets of the datagram gave, so an Initial followed by
    // another packet type still counts.
    if (!h || h->type != wire::PacketType::kInitial || h->packet_len > datagram.size()) break;
    auto keys = qcrypto::DeriveInitialKeys(h->version, h->dcid.View());
    if (!keys) break;
    // Opening works in place: on a copy, so that the datagram goes on unchanged.
    packet.assign(datagram.begin(), datagram.begin() + h->packet_len);
    datagram = datagram.subspan(h->packet_len);
    auto fields = qcrypto::RemoveHeaderProtection(packet, h->pn_offset, -1, *keys->client.hp);
    if (!fields) break;
    auto plain = qcrypto::OpenPayload(packet, *fields, *keys->client.aead);
    if (!plain) break;
    auto frames = wire::ParseFrames(*plain);
    if (!frames) break;
    for (const auto& f : *frames) {
      const auto* c = std::get_if<wire::CryptoFrame>(&f);
      // The offset is tested first so that the subtraction cannot wrap: at offset 65000 a frame
      // may bring at most 536 bytes.
      if (!c || c->offset >= kMaxHello || c->data.size() > kMaxHello - c->offset) continue;
      auto& piece = pieces_[c->offset];
      if (c->data.size() <= piece.size()) continue;
      if (gathered_ - piece.size() + c->data.size() > 2 * kMaxHello) continue;  // repeats beyond reason
      gathered_ += c->data.size() - piece.size();
      piece.assign(c->data.begin(), c->data.end());
      added = true;
    }
  }
  if (!added) return Step::kNone;
  std::vector<uint8_t> joined;
  for (const auto& [offset, data] : pieces_) {
    if (offset > joined.size()) break;  // a gap: the rest is in another datagram
    // Pieces may overlap: with 100 bytes joined, 50 bytes at offset 80 skip their first 20 and add
    // 30.
    if (offset + data.size() > joined.size())
      joined.insert(joined.end(), data.begin() + (joined.size() - offset), data.end());
  }
  if (joined.size() < 4) return Step::kMore;
  if (joined[0] != 1) return Step::kNone;
  // The length has 24 bits and leaves out the 4 header bytes: 01 00 02 00 means 512, a message of
  // 516 bytes.
  const size_t length = size_t(joined[1]) << 16 | size_t(joined[2]) << 8 | joined[3];
  if (4 + length > kMaxHello) return Step::kNone;
  if (joined.size() < 4 + length) return Step::kMore;
  joined.resize(4 + length);
  hello_ = std::move(joined);
  return Step::kWhole;
}

std::optional<std::vector<uint8_t>> ClientHelloOfDatagram(std::span<const uint8_t> datagram) {
  InitialHello h;
  if (h.Add(datagram) != InitialHello::Step::kWhole) return std::nullopt;
  return h.Hello();
}

}  // namespace zelk::shadowquic
