/*
 * Writes and reads length-prefixed datagrams. AppendBundle builds a body in memory, BundleReader
 * walks such a body without copying, and ReadBundle takes the same format from a stream into a
 * buffer of its own.
 */
#include "kernel/transport/mekya/bundle.h"

namespace zelk::mekya {

Result<void> AppendBundle(std::string& body, std::span<const std::byte> datagram) {
  // Checked before the first push_back, so a refused datagram leaves no stray header behind.
  if (datagram.size() > kMaxBundlePayload) return Fail(ErrShortBuffer());
  const size_t n = datagram.size();
  body.push_back(char(n >> 8));
  body.push_back(char(n & 0xff));
  body.append(reinterpret_cast<const char*>(datagram.data()), n);
  return {};
}

Result<std::optional<std::span<const std::byte>>> BundleReader::Next() {
  if (rest_.empty()) return std::nullopt;
  if (rest_.size() < kBundleHeader) return Fail(ErrUnexpectedEOF());
  const size_t n = (size_t(rest_[0]) << 8) | size_t(rest_[1]);
  // The header check above keeps this subtraction from wrapping below zero.
  if (rest_.size() - kBundleHeader < n) return Fail(ErrUnexpectedEOF());
  auto datagram = rest_.subspan(kBundleHeader, n);
  rest_ = rest_.subspan(kBundleHeader + n);
  return datagram;
}

netio::Task<Result<buf::Buffer>> ReadBundle(netio::Conn& body) {
  std::byte head[kBundleHeader];
  if (auto r = co_await netio::ReadFull(body, head); !r) co_return Fail(std::move(r.error()));
  const size_t n = (size_t(head[0]) << 8) | size_t(head[1]);
  auto b = buf::Buffer::New(n);
  if (n > 0) {
    auto r = co_await netio::ReadFull(body, b.FreeBytes().first(n));
    // The header has already been read, so even a clean end of the stream here falls inside a
    // bundle.
    if (!r) co_return Fail(r.error().Is(ErrorKind::kEof) ? ErrUnexpectedEOF() : std::move(r.error()));
  }
  if (auto e = b.Extend(n); !e) co_return Fail(std::move(e.error()));
  co_return b;
}

}  // namespace zelk::mekya
