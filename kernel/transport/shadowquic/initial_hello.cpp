#include "kernel/transport/shadowquic/initial_hello.h"

#include <map>
#include <variant>

#include "kernel/transport/quic/crypto/packet_protection.h"
#include "kernel/transport/quic/wire/frame.h"
#include "kernel/transport/quic/wire/header.h"

namespace zelk::shadowquic {

namespace wire = quic::wire;
namespace qcrypto = quic::crypto;

std::optional<std::vector<uint8_t>> ClientHelloOfDatagram(std::span<const uint8_t> datagram) {
  std::map<uint64_t, std::vector<uint8_t>> pieces;  // CRYPTO data by offset
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  std::span<uint8_t> rest(copy);
  while (!rest.empty()) {
    auto h = wire::ParseHeader(rest, 0);
    if (!h || h->type != wire::PacketType::kInitial || h->packet_len > rest.size()) break;
    auto keys = qcrypto::DeriveInitialKeys(h->version, h->dcid.View());
    if (!keys) break;
    auto packet = rest.first(h->packet_len);
    auto fields = qcrypto::RemoveHeaderProtection(packet, h->pn_offset, -1, *keys->client.hp);
    if (!fields) break;
    auto plain = qcrypto::OpenPayload(packet, *fields, *keys->client.aead);
    if (!plain) break;
    auto frames = wire::ParseFrames(*plain);
    if (!frames) break;
    for (const auto& f : *frames) {
      if (const auto* c = std::get_if<wire::CryptoFrame>(&f)) pieces[c->offset].assign(c->data.begin(), c->data.end());
    }
    rest = rest.subspan(h->packet_len);
  }
  std::vector<uint8_t> hello;
  for (const auto& [offset, data] : pieces) {
    if (offset > hello.size()) break;  // a gap: the rest is in another datagram
    if (offset + data.size() > hello.size()) hello.insert(hello.end(), data.begin() + (hello.size() - offset), data.end());
  }
  if (hello.size() < 4 || hello[0] != 1) return std::nullopt;
  const size_t length = size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3];
  if (hello.size() < 4 + length) return std::nullopt;
  hello.resize(4 + length);
  return hello;
}

}  // namespace zelk::shadowquic
