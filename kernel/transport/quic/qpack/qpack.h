// QPACK field sections (RFC 9204) without a dynamic table: this side announces a table
// capacity of 0, so a peer may only reference the static table (appendix A), and our own
// encoder uses the static table and literals alone. Encoder and decoder streams then carry
// nothing that needs an answer.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::qpack {

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// HTTP/3 error code of a field section that cannot be decoded (RFC 9204 section 6).
inline constexpr uint64_t kDecompressionFailed = 0x200;

// A field section: Required Insert Count 0, then each field as a static reference, a literal
// with a static name reference, or a literal name (values Huffman-coded when shorter).
wire::Bytes EncodeFieldSection(std::span<const Field> fields);
// Decodes a field section that references the static table only; a dynamic reference, a bad
// integer or string, or more than max_size bytes of fields (name + value + 32 each, RFC 9114
// section 4.2.2) fails with a "qpack: " error.
Result<std::vector<Field>> DecodeFieldSection(wire::ByteView data, size_t max_size = 64 * 1024);

}  // namespace zelk::quic::qpack
