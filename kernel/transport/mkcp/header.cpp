/*
 * Builds the prefix that goes in front of each outgoing datagram. The factory at the end picks a
 * class by name, and every call gives a fresh object, so the counters and random ids below belong
 * to one writer. Dialler and listener also make a short-lived object just to ask its size for the
 * reader, so Size must stay constant and not depend on state. Serialize checks no bounds and takes
 * no lock: the caller supplies at least Size() bytes and serialises the calls.
 */
#include "kernel/transport/mkcp/header.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "kernel/common/utils/random.h"
#include "kernel/transport/mkcp/wire.h"

namespace zelk::mkcp {
namespace {

// The top 16 bits of a 63-bit number from the ordinary random source.
uint16_t Random16() { return uint16_t((utils::FastRandom() >> 1) >> 47); }

class NoopHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 0; }
  void Serialize(std::span<std::byte>) override {}
};

class UtpHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(std::span<std::byte> out) override {
    wire::Put16(out.data(), connection_id_);
    out[2] = std::byte(1);  // header
    out[3] = std::byte(0);  // extension
  }

 private:
  // Drawn once per object, so every datagram of one writer carries the same id.
  uint16_t connection_id_ = Random16();
};

class SrtpHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(std::span<std::byte> out) override {
    wire::Put16(out.data(), 0xB5E8);
    // Incremented before use, so the first packet carries the start value plus one; 65535 is
    // followed by 0.
    wire::Put16(out.data() + 2, ++number_);
  }

 private:
  uint16_t number_ = Random16();
};

class WechatVideoHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 13; }
  void Serialize(std::span<std::byte> out) override {
    out[0] = std::byte(0xA1);
    out[1] = std::byte(0x08);
    wire::Put32(out.data() + 2, ++sn_);
    static constexpr uint8_t kTail[7] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    for (size_t i = 0; i < 7; ++i) out[6 + i] = std::byte(kTail[i]);
  }

 private:
  // Starts within 16 bits but counts in 32, so passing 65535 carries on to 65536 instead of
  // wrapping.
  uint32_t sn_ = Random16();
};

class DtlsHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 13; }
  void Serialize(std::span<std::byte> out) override {
    out[0] = std::byte(0x17);
    out[1] = std::byte(0xFE);
    out[2] = std::byte(0xFD);
    wire::Put16(out.data() + 3, epoch_);
    out[5] = std::byte(0);
    out[6] = std::byte(0);
    wire::Put32(out.data() + 7, sequence_++);
    wire::Put16(out.data() + 11, length_);
    // The length field is made up and ignores the real payload: 17, 34, 51, 68, 85, then 102 is
    // cut to 52, then 69. The value written never exceeds 100.
    length_ += 17;
    if (length_ > 100) length_ -= 50;
  }

 private:
  uint16_t epoch_ = Random16();
  uint32_t sequence_ = 0;
  uint16_t length_ = 17;
};

class WireguardHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(std::span<std::byte> out) override {
    out[0] = std::byte(0x04);
    out[1] = out[2] = out[3] = std::byte(0);
  }
};

}  // namespace

std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "utp") return std::make_unique<UtpHeader>();
  if (lower == "srtp") return std::make_unique<SrtpHeader>();
  if (lower == "wechat" || lower == "wechat-video") return std::make_unique<WechatVideoHeader>();
  if (lower == "dtls") return std::make_unique<DtlsHeader>();
  if (lower == "wireguard") return std::make_unique<WireguardHeader>();
  return std::make_unique<NoopHeader>();
}

}  // namespace zelk::mkcp
