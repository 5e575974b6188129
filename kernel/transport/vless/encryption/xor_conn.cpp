/*
 * Finds record headers in a byte stream and XORs them with the keystream of their direction. Each
 * direction alternates between skipping a counted number of bytes and gathering a header, whose
 * decoded length becomes the next skip. This state outlives a call, so bytes must pass through in
 * stream order, once each.
 */
#include "kernel/transport/vless/encryption/xor_conn.h"

#include <algorithm>
#include <cstring>

namespace zelk::vless::encryption {

void XorConn::MaskOut(std::span<std::byte> b) {
  while (!b.empty()) {
    size_t skip = std::min(OutSkip, b.size());
    OutSkip -= skip;
    b = b.subspan(skip);
    if (b.empty()) return;
    size_t n = std::min(kHeaderSize - out_header_len_, b.size());
    // The plain header is kept before masking, since its length field is unreadable afterwards. A
    // header split 3 + 2 is gathered over two calls.
    std::memcpy(out_header_.data() + out_header_len_, b.data(), n);
    CTR->XORKeyStream(b.first(n));
    out_header_len_ += n;
    b = b.subspan(n);
    if (out_header_len_ == kHeaderSize) {
      OutSkip = DecodeHeaderLength(out_header_).length;
      out_header_len_ = 0;
    }
  }
}

void XorConn::UnmaskIn(std::span<std::byte> b) {
  while (!b.empty()) {
    size_t skip = std::min(InSkip, b.size());
    InSkip -= skip;
    b = b.subspan(skip);
    if (b.empty()) return;
    size_t n = std::min(kHeaderSize - in_header_len_, b.size());
    // Here the order is reversed: the bytes must be unmasked before the length can be decoded from
    // them.
    PeerCTR->XORKeyStream(b.first(n));
    std::memcpy(in_header_.data() + in_header_len_, b.data(), n);
    in_header_len_ += n;
    b = b.subspan(n);
    if (in_header_len_ == kHeaderSize) {
      InSkip = DecodeHeaderLength(in_header_).length;
      in_header_len_ = 0;
    }
  }
}

netio::Task<Result<size_t>> XorConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  auto n = co_await conn_->Read(b);
  if (!n) co_return n;
  // A header byte that arrives before the keystream exists cannot be unmasked: the record
  // layer sets PeerCTR before it reads past the initial skip.
  if (!PeerCTR && *n > InSkip) co_return Fail(Error("vless encryption: header keystream missing"));
  UnmaskIn(b.first(*n));
  co_return n;
}

netio::Task<Result<size_t>> XorConn::WriteInPlace(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  MaskOut(b);
  auto n = co_await conn_->Write(b);
  if (!n) co_return Fail(n.error());
  co_return b.size();
}

netio::Task<Result<size_t>> XorConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t{0};
  // The copy lives in the coroutine frame, so it stays valid while the inner write is suspended.
  std::vector<std::byte> copy(b.begin(), b.end());
  co_return co_await WriteInPlace(copy);
}

}  // namespace zelk::vless::encryption
