/*
 * Reads, parses and writes TLS records as byte frames. Both readers take the five header bytes
 * first and size the payload from the length in them; readFrame starts afresh on each call, while
 * recordReader carries a partial record over to its next call. The ClientHello and ServerHello
 * parsers check each length against the bytes at hand before reading what lies behind it, and
 * share one extension walk that reports an overrun to its caller.
 */
#include "kernel/transport/shadowtls/record.h"

#include <algorithm>
#include <optional>

#include "kernel/common/buf/buffer.h"

namespace zelk::shadowtls {
namespace {

Error ErrNoSNI() { return Error("shadow-tls: ClientHello has no SNI"); }

// Extension walk shared by the ClientHello and ServerHello readers: calls visit(type, data)
// for each extension until it returns true. False when an extension runs past the block.
template <class Visit>
bool WalkExtensions(std::span<const uint8_t> block, Visit visit) {
  // One to three leftover bytes cannot hold a type and a length; they end the walk as a success,
  // not as an overrun.
  while (block.size() >= 4) {
    uint16_t type = Uint16At(block, 0);
    size_t len = Uint16At(block, 2);
    // The loop condition guarantees four bytes, so the subtraction cannot wrap around.
    if (len > block.size() - 4) return false;
    if (visit(type, block.subspan(4, len))) return true;
    block = block.subspan(4 + len);
  }
  return true;
}

}  // namespace

netio::Task<Result<Bytes>> readFrame(netio::ConnPtr conn) {
  Bytes frame(kHeaderLen);
  if (auto r = co_await netio::ReadFull(*conn, std::as_writable_bytes(std::span(frame))); !r) co_return Fail(r.error());
  // Header 17 03 03 00 03 gives 3, so the frame grows to 8 bytes.
  size_t length = Uint16At(frame, 3);
  if (length == 0) co_return frame;
  frame.resize(kHeaderLen + length);
  auto body = std::as_writable_bytes(std::span(frame).subspan(kHeaderLen));
  // The payload is a full read of its own: a stream that ends right behind the header gives plain
  // end of stream here, while recordReader reports the same cut as unexpected EOF.
  if (auto r = co_await netio::ReadFull(*conn, body); !r) co_return Fail(r.error());
  co_return frame;
}

netio::Task<Result<Bytes>> recordReader::Next(netio::Conn& conn) {
  // An empty buffer marks the start of a record. A non-empty one was left by a failed call, and
  // offset_ tells how many of its bytes are valid.
  if (buffer_.empty()) buffer_.resize(kHeaderLen);
  while (offset_ < buffer_.size()) {
    auto into = std::as_writable_bytes(std::span(buffer_).subspan(offset_));
    auto n = co_await conn.Read(into);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof) && offset_ > 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    offset_ += *n;
    // The size still being kHeaderLen means the payload length has not been applied yet. Length 0
    // leaves the size at 5 and ends the loop; length 3 makes it 8 and the loop goes on. Reads
    // never reach past the record, as the span ends with the buffer.
    if (offset_ == kHeaderLen && buffer_.size() == kHeaderLen) buffer_.resize(kHeaderLen + Uint16At(buffer_, 3));
  }
  Bytes record = std::move(buffer_);
  // A moved-from vector has no specified content, and the next call relies on finding it empty.
  buffer_.clear();
  offset_ = 0;
  co_return record;
}

std::array<uint8_t, kHeaderLen> RecordHeader(uint8_t type, size_t length) {
  // High byte first: length 300 becomes 1, 44. Only the low 16 bits are kept.
  return {type, 3, 3, uint8_t(length >> 8), uint8_t(length)};
}

netio::Task<Result<void>> WriteParts(const netio::ConnPtr& conn, std::span<const uint8_t> header,
                                     std::span<const uint8_t> prefix, std::span<const uint8_t> payload) {
  // One pooled buffer keeps the record in one write, so records of concurrent writers on the
  // socket never interleave and the peer sees whole records.
  auto b = buf::Buffer::New(header.size() + prefix.size() + payload.size());
  // This is no coroutine, so the parts are read during the call itself and the spans need not live
  // until the returned task is awaited.
  for (auto part : {header, prefix, payload}) b.Write(std::as_bytes(part));
  return conn->WriteBuffer(std::move(b));
}

Result<std::string> extractServerName(std::span<const uint8_t> frame) {
  if (frame.size() <= 8 || frame[0] != kHandshake || frame[5] != kClientHello) {
    return Fail(Error("shadow-tls: invalid ClientHello"));
  }
  size_t length = size_t{frame[6]} << 16 | size_t{frame[7]} << 8 | frame[8];
  // More than 34 bytes are needed so that body[34], the session ID length, exists. A hello that
  // continues in a further record also fails here.
  if (frame.size() - 9 < length || length <= 34) return Fail(ErrUnexpectedEOF());
  auto body = frame.subspan(9, length);
  size_t at = 34;  // legacy version and random
  // Steps over the length byte and the session ID: with 32 bytes, at goes from 34 to 67. Cipher
  // suites and compression methods follow in the same way.
  at += 1 + body[at];
  if (at > length) return Fail(ErrUnexpectedEOF());
  if (at + 2 > length) return Fail(ErrUnexpectedEOF());
  at += 2 + Uint16At(body, at);
  if (at > length) return Fail(ErrUnexpectedEOF());
  if (at + 1 > length) return Fail(ErrUnexpectedEOF());
  at += 1 + body[at];
  if (at > length) return Fail(ErrUnexpectedEOF());
  // A body that ends exactly behind the compression methods is a complete hello without
  // extensions, hence no SNI instead of a truncation.
  if (at == length) return Fail(ErrNoSNI());
  if (at + 2 > length) return Fail(ErrUnexpectedEOF());
  size_t extLen = Uint16At(body, at);
  at += 2;
  if (extLen > length - at) return Fail(ErrUnexpectedEOF());
  std::optional<Result<std::string>> found;
  bool whole = WalkExtensions(body.subspan(at, extLen), [&](uint16_t type, std::span<const uint8_t> data) {
    if (type != 0) return false;
    found = parseServerNameExtension(data);
    return true;
  });
  // The visitor stops the walk at the first server_name, so an overrun is seen only in front of
  // it.
  if (!whole) return Fail(ErrUnexpectedEOF());
  if (found) return std::move(*found);
  return Fail(ErrNoSNI());
}

Result<std::string> parseServerNameExtension(std::span<const uint8_t> data) {
  if (data.size() < 2 || Uint16At(data, 0) > data.size() - 2) return Fail(ErrUnexpectedEOF());
  auto list = data.subspan(2, Uint16At(data, 0));
  while (list.size() >= 3) {
    uint8_t nameType = list[0];
    size_t len = Uint16At(list, 1);
    if (len > list.size() - 3) return Fail(ErrUnexpectedEOF());
    if (nameType == 0 && len > 0) {
      auto name = list.subspan(3, len);
      return std::string(name.begin(), name.end());
    }
    list = list.subspan(3 + len);
  }
  return Fail(Error("shadow-tls: ClientHello has no host name"));
}

bool isServerHelloSupportTLS13(std::span<const uint8_t> frame) {
  if (frame.size() <= 43 || frame[0] != kHandshake || frame[5] != kServerHello) return false;
  size_t sid = frame[43];
  // Behind the session ID come two cipher suite bytes, one compression byte and the two-byte
  // extension length. With a 32-byte session ID the length is at 79 and the extensions start at
  // 81.
  if (frame.size() < 49 + sid) return false;
  size_t extLen = Uint16At(frame, 47 + sid);
  if (frame.size() - (49 + sid) < extLen) return false;
  bool tls13 = false;
  bool whole = WalkExtensions(frame.subspan(49 + sid, extLen), [&](uint16_t type, std::span<const uint8_t> data) {
    if (type != 43) return false;
    tls13 = data.size() == 2 && Uint16At(data, 0) == 0x0304;
    return true;
  });
  return whole && tls13;
}

}  // namespace zelk::shadowtls
