/*
 * Maps protocol names to the creators of their plugins and holds the two helpers for the
 * random-data section that framing plugins share. Both public pickers go through one lookup, which
 * adds the protocol's overhead to the caller's Base before the creator runs, so a plugin is built
 * with the sum. The pass-through plugin lives here too.
 */
#include "kernel/transport/ssr/protocol/protocol.h"

#include <functional>
#include <map>

#include "kernel/transport/ssr/protocol/plugins.h"

namespace zelk::ssr::protocol {
namespace {

class Origin final : public Protocol {
 public:
  Result<void> Decode(Bytes& decoded, Bytes& under) override {
    tools::Append(decoded, under);
    // Bytes left here would be delivered again by the next call.
    under.clear();
    return {};
  }
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override { return b; }
  Result<void> Encode(Bytes& buf, View b) override {
    tools::Append(buf, b);
    return {};
  }
  Result<void> EncodePacket(Bytes& buf, View b) override { return Encode(buf, b); }
  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) override { return pc; }
  netio::ConnPtr StreamConn(netio::ConnPtr c, Bytes) override { return c; }
};

struct Entry {
  int overhead;
  std::function<ProtocolPtr(const Base&, bool server)> create;
};

const std::map<std::string, Entry, std::less<>>& Registry() {
  // Built on the first call and constant afterwards; std::less<> lets find take a string_view
  // without making a string.
  static const std::map<std::string, Entry, std::less<>> registry = {
      {"origin", {0, [](const Base&, bool) { return NewOrigin(); }}},
      {"auth_sha1_v4", {7, NewAuthSHA1V4}},
      {"auth_aes128_md5", {9, [](const Base& b, bool s) { return NewAuthAES128(b, false, s); }}},
      {"auth_aes128_sha1", {9, [](const Base& b, bool s) { return NewAuthAES128(b, true, s); }}},
      {"auth_chain_a", {4, [](const Base& b, bool s) { return NewAuthChain(b, false, s); }}},
      {"auth_chain_b", {4, [](const Base& b, bool s) { return NewAuthChain(b, true, s); }}},
  };
  return registry;
}

Result<ProtocolPtr> Pick(std::string_view name, Base& base, bool server) {
  auto& registry = Registry();
  auto it = registry.find(name);
  if (it == registry.end()) return Failf("protocol {} not supported", name);
  // Changes the caller's Base, so reusing one adds up: with auth_chain_a, 5 becomes 9 and then 13.
  base.overhead += it->second.overhead;
  return it->second.create(base, server);
}

}  // namespace

ProtocolPtr NewOrigin() { return std::make_shared<Origin>(); }

void AppendRandSection(Bytes& out, size_t r, bool big_endian) {
  // The stored size counts its own field: r = 127 is written as 128, r = 128 as FF and then 131. A
  // short size never exceeds 128, so it cannot be taken for the FF mark.
  if (r < 128) {
    out.push_back(std::byte(r + 1));
  } else {
    out.push_back(std::byte{0xFF});
    auto* p = tools::Grow(out, 2);
    big_endian ? tools::PutBE16(p, uint32_t(r + 3)) : tools::PutLE16(p, uint32_t(r + 3));
  }
  tools::RandBytes(std::span(tools::Grow(out, r), r));
}

std::optional<size_t> SkipRandSection(View frame, size_t at, size_t end, bool big_endian) {
  if (at >= end) return std::nullopt;
  size_t size = size_t(uint8_t(frame[at]));
  if (size == 0xFF) {
    if (at + 3 > end) return std::nullopt;
    size = big_endian ? tools::BE16(frame.data() + at + 1) : tools::LE16(frame.data() + at + 1);
  }
  // Ending exactly at `end` is allowed and means an empty payload. With at = 4, end = 8 and a
  // claimed size of 100, 104 > 8 gives nothing.
  if (at + size > end) return std::nullopt;
  return at + size;
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) { return Pick(name, base, false); }
Result<ProtocolPtr> PickServerProtocol(std::string_view name, Base& base) { return Pick(name, base, true); }

}  // namespace zelk::ssr::protocol
