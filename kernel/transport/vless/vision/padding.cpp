/*
 * Builds Vision frames around content and cuts long buffers to a size that one frame can hold.
 * ApplyPadding first secures room on both sides, then writes the header in front and zeros behind.
 * ReshapeBuffer gives the pieces it cuts off the front and rear room its caller asks for, which
 * can spare ApplyPadding a copy.
 */
#include "kernel/transport/vless/vision/padding.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/common/log/log.h"
#include "kernel/common/utils/random.h"

namespace zelk::vision {
namespace {

// A buffer with `front` bytes of headroom and `rear` bytes of room behind b's bytes: b itself
// when it has them, else a copy.
void EnsureRoom(buf::Buffer& b, size_t front, size_t rear) {
  // A null buffer takes the copy path too, so empty content can become a frame of padding alone.
  if (!b.IsNull() && b.Start() >= front && b.FreeLen() >= rear) return;
  auto fresh = buf::Buffer::New(front + b.Len() + rear);
  (void)fresh.Reserve(front);
  fresh.Write(b.Bytes());
  b = std::move(fresh);
}

constexpr std::array<std::byte, 3> kAppDataHeader{std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};

}  // namespace

void ApplyPadding(buf::Buffer& b, uint8_t command, std::optional<utils::UUID>& user, bool padding_tls) {
  const size_t n = b.Len();
  size_t padding = 0;
  // With padding_tls, 100 bytes of content get 800 to 1299 bytes of padding; n < 900 keeps the
  // unsigned subtraction from wrapping.
  if (n < 900) padding = padding_tls ? utils::RandomBelow(500) + 900 - n : utils::RandomBelow(256);
  const size_t head = user ? kHeaderLen : kShortHeaderLen;
  EnsureRoom(b, head, padding);
  auto h = *b.ExtendHeader(head);
  size_t i = 0;
  if (user) {
    std::memcpy(h.data(), user->Bytes().data(), utils::UUID::kSize);
    i = utils::UUID::kSize;
    user.reset();
  }
  h[i] = std::byte{command};
  h[i + 1] = std::byte(n >> 8);
  h[i + 2] = std::byte(n & 0xFF);
  h[i + 3] = std::byte(padding >> 8);
  h[i + 4] = std::byte(padding & 0xFF);
  // Pooled memory may hold another connection's bytes: the padding is zeros.
  std::memset(b.FreeBytes().data(), 0, padding);
  (void)b.Extend(padding);
  log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command, n, padding);
}

std::vector<buf::Buffer> ReshapeBuffer(buf::Buffer b, size_t front, size_t rear) {
  std::vector<buf::Buffer> out;
  while (b.Len() >= kBufferLimit) {
    auto rest = b.Bytes();
    auto found = std::find_end(rest.begin(), rest.end(), kAppDataHeader.begin(), kAppDataHeader.end());
    size_t p = found == rest.end() ? 0 : size_t(found - rest.begin());
    // A record start serves as the cut only from offset 21 to 8171, otherwise 4096 does. The cut
    // is never zero, so each round shortens b and the loop ends.
    size_t cut = (p >= kHeaderLen && p <= kBufferLimit) ? p : 4096;
    auto piece = buf::Buffer::New(front + cut + rear);
    (void)piece.Reserve(front);
    piece.Write(rest.first(cut));
    (void)b.Advance(cut);
    out.push_back(std::move(piece));
  }
  out.push_back(std::move(b));
  return out;
}

}  // namespace zelk::vision
