/*
 * Copies from the front of the unread view and shortens it; a short read still consumes what was
 * left before it fails.
 */
#include "kernel/component/trie/byte_io.h"

#include <algorithm>
#include <cstring>

namespace zelk::trie {

Result<void> MemorySource::ReadFull(std::span<uint8_t> out) {
  // Tested first so that an empty request succeeds even at the end.
  if (out.empty()) return {};
  if (rest_.empty()) return Fail(ErrEOF());
  const size_t n = std::min(out.size(), rest_.size());
  std::memcpy(out.data(), rest_.data(), n);
  rest_ = rest_.subspan(n);
  if (n < out.size()) return Fail(ErrUnexpectedEOF());
  return {};
}

}  // namespace zelk::trie
