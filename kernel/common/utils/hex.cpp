/*
 * Converts bytes to hexadecimal text and back, high half of each byte first.
 */
#include "kernel/common/utils/hex.h"

namespace zelk::utils {
namespace {
// Gives 0 to 15, or -1 for a character that is no digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string EncodeHex(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    // For 0xAB the high half is 10, written a, and the low half 11, written b.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  // Digits are checked before the length, so "abg" reports the g, and no -1 reaches the shift
  // below.
  for (char c : text) {
    if (DigitValue(c) < 0) {
      return Failf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(c), c);
    }
  }
  if (text.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(DigitValue(text[2 * i]) << 4 | DigitValue(text[2 * i + 1]));
  }
  return out;
}

}  // namespace zelk::utils
