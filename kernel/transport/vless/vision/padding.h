// Vision frames: [user id (first frame only)] command, content length, padding length (both
// 16-bit big-endian), content, padding. Frames are built in place in the pooled buffer,
// using its headroom; a buffer without the room is copied once into one that has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::vision {

inline constexpr uint8_t CommandPaddingContinue = 0;
inline constexpr uint8_t CommandPaddingEnd = 1;
inline constexpr uint8_t CommandPaddingDirect = 2;

inline constexpr size_t kShortHeaderLen = 5;  // command and the two lengths
inline constexpr size_t kHeaderLen = utils::UUID::kSize + kShortHeaderLen;
inline constexpr size_t kBufferSize = 8192;
// Longest content of one frame, so that a frame with its header fits a buffer of kBufferSize.
inline constexpr size_t kBufferLimit = kBufferSize - kHeaderLen;
// Room kept behind the content for padding (a frame's padding is below 1,400 bytes).
inline constexpr size_t kRearHeadroom = 1400;

// Turns b into one frame; the user id goes in front (and the reference is cleared) while the
// reference holds it. With padding_tls short content is padded to 900-1,399 bytes in all,
// otherwise 0-255 bytes are added; content of 900 bytes or more gets none.
void ApplyPadding(buf::Buffer& b, uint8_t command, std::optional<utils::UUID>& user, bool padding_tls);

// Cuts a buffer of kBufferLimit bytes or more into pieces below that, preferably in front of
// a TLS application-data record; the cut-off pieces get buffers with the given headroom, the
// input buffer comes last.
std::vector<buf::Buffer> ReshapeBuffer(buf::Buffer b, size_t front, size_t rear);

}  // namespace zelk::vision
