// Disguise headers: a fixed-size prefix of every datagram that makes it resemble another
// protocol (uTP, SRTP, a WeChat video call, DTLS, WireGuard). A reader only skips the size, so
// both ends must name headers of the same size. Each side of a connection has objects of its
// own: some count the packets they prefix.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace zelk::mkcp {

class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  virtual size_t Size() const = 0;
  // Writes the header into out (Size() bytes) and advances the state.
  virtual void Serialize(std::span<std::byte> out) = 0;
};

// By the lower-cased name: "utp", "srtp", "wechat" / "wechat-video", "dtls", "wireguard"; any
// other name (also "none" and "") is a header of no bytes.
std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name);

}  // namespace zelk::mkcp
