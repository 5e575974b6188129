// A header or datagram under assembly in a byte buffer of the shared pool, given back on
// every path, so each goes out with one write.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/common/pool/alloc.h"

namespace zelk::snell {

struct PooledBytes {
  std::unique_ptr<pool::ByteBuffer> b = pool::GetBuffer();
  PooledBytes() = default;
  PooledBytes(const PooledBytes&) = delete;
  PooledBytes& operator=(const PooledBytes&) = delete;
  ~PooledBytes() { pool::PutBuffer(std::move(b)); }
  void Byte(uint8_t v) { b->WriteByte(std::byte(v)); }
  void Append(std::span<const std::byte> p) { b->Write(p); }
  std::span<const std::byte> Bytes() const { return b->bytes(); }
};

}  // namespace zelk::snell
