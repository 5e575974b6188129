// Domain names between their wire form (RFC 1035 3.1, 4.1.4) and the presentation text of
// message.h. Internal to the codec.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::dns::message::detail {

inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;

// Reads the possibly compressed name at `off` of the whole message and moves `off` past the
// bytes the name takes in place (up to and including its first pointer).
Result<std::string> ReadName(std::span<const std::byte> msg, size_t& off);

// The raw labels of a presentation name, root first omitted ("." gives none). A name without
// its final dot is read as absolute.
Result<std::vector<std::string>> SplitName(std::string_view name);

}  // namespace zelk::dns::message::detail
