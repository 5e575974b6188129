// Text forms of scalars shared by the option decoder and the YAML reader: integer and real
// parsing with base prefixes, the scientific text form of reals, standard Base64 and case-blind
// comparison of keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::structure {

// An integer of the given width (8, 16, 32 or 64 bits): an optional sign (signed only), then
// "0x", "0o", "0b" or a leading "0" (octal) or decimal digits, single "_" between digits or right
// after a prefix. Gives the two's-complement bits of the value. Errors say "invalid syntax" or
// "value out of range".
Result<std::uint64_t> ParseIntText(std::string_view text, int bits, bool is_signed);

// A real of 32 or 64 bits: decimal with an optional exponent, hexadecimal mantissa with a "p"
// exponent, inf, infinity or nan, each with an optional sign. A value beyond the width's range is
// an error; one too small for it rounds to zero.
Result<double> ParseRealText(std::string_view text, int bits);

// Upper-case scientific notation with the fewest digits that read back to the same value at the
// given width: 1.5E+00, 1E+02, 2.5E-01; +Inf, -Inf and NaN.
std::string FormatReal(double value, int bits);

// Standard Base64 with "=" padding; carriage returns and line feeds are skipped.
Result<std::string> DecodeBase64(std::string_view text);

// Equality under Unicode simple case folding (UTF-8; invalid bytes compare as themselves).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zelk::structure
