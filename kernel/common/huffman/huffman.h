// The static Huffman code of HPACK (RFC 7541 appendix B), which QPACK uses as well (RFC 9204
// section 4.1.2). The code is canonical: codes of one length are consecutive in symbol order,
// so the table of code lengths defines it whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::huffman {

// Code length in bits of a byte.
uint8_t CodeBits(uint8_t symbol);
// Bytes the encoding of text takes: (sum of code lengths + 7) / 8.
int64_t EncodedSize(std::string_view text);
// Encodes text, padding the last byte with the most significant bits of EOS (all ones).
std::vector<uint8_t> Encode(std::string_view text);
// Decodes; nullopt for EOS in the data, padding longer than 7 bits or not all ones
// (RFC 7541 section 5.2).
std::optional<std::string> Decode(std::span<const uint8_t> data);

}  // namespace zelk::huffman
