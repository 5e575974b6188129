// Bundles: how datagrams travel in request and response bodies. A bundle is a 16-bit
// big-endian length and that many bytes; a body is bundles back to back.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/netio/conn.h"

namespace zelk::mekya {

inline constexpr size_t kBundleHeader = 2;
inline constexpr size_t kMaxBundlePayload = 65535;

// Appends one bundle; "short buffer" for a datagram longer than a bundle can carry (the
// body is left as it was).
Result<void> AppendBundle(std::string& body, std::span<const std::byte> datagram);

// Walks a body held whole. Next gives the next datagram (a view into the body), nothing at
// the end, and "unexpected EOF" when the body ends inside a bundle.
class BundleReader {
 public:
  explicit BundleReader(std::span<const std::byte> body) : rest_(body) {}
  Result<std::optional<std::span<const std::byte>>> Next();

 private:
  std::span<const std::byte> rest_;
};

// Reads the next bundle of a streamed body into a pooled buffer: "EOF" when the body ends
// between bundles, "unexpected EOF" inside one, else the stream's error.
netio::Task<Result<buf::Buffer>> ReadBundle(netio::Conn& body);

}  // namespace zelk::mekya
