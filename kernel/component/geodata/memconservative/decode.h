// Finding one entry of a geo data list file without decoding the rest. The file is a run of
// entries, each the tag byte 0x0A, a varint length L and L bytes, and every entry starts with
// its code: 0x0A, a varint length C and C bytes. The scan reads only those tag, length and code
// bytes, steps over the content of every other entry, and reads the one matching entry whole.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::geodata::memconservative {

// The scan's failures. Past the last entry: kCodeNotFound. A file that does not have the
// layout above: the others, after which a caller falls back to a whole-file decode.
inline constexpr std::string_view kCodeNotFound = "code not found";
inline constexpr std::string_view kFailedToReadBytes = "failed to read bytes";
inline constexpr std::string_view kFailedToReadExpectedLength = "failed to read expected length of bytes";
inline constexpr std::string_view kInvalidGeodataFile = "invalid geodata file";
inline constexpr std::string_view kInvalidGeodataVarint = "invalid geodata varint length";

// True for the scan failures that a whole-file decode may still get past.
bool IsLayoutError(const Error& err);

// The bytes of the first entry whose code equals `code` ignoring case, without its tag and
// length. A file that cannot be opened gives "failed to open file: <path>, base error: <reason>".
Result<std::string> Decode(const std::string& path, std::string_view code);

}  // namespace zelk::geodata::memconservative
