// The records the cache file keeps as MessagePack maps, field names as keys, in field order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::cachefile {

// One resource downloaded over HTTP: the MD5 of its content and its ETag.
struct EtagWithHash {
  std::array<uint8_t, 16> Hash{};
  std::string ETag;
  std::chrono::system_clock::time_point Time{};
  friend bool operator==(const EtagWithHash&, const EtagWithHash&) = default;
};

// One entry of the free-form storage.
struct StorageData {
  std::string Data;
  std::chrono::system_clock::time_point Time{};
  friend bool operator==(const StorageData&, const StorageData&) = default;
};

std::string EncodeEtagWithHash(const EtagWithHash& record);
// Fills `out` field by field; on failure the fields decoded so far stay set. A "Hash" of
// another length than 16 fails with "invalid hash length".
Result<void> DecodeEtagWithHash(std::string_view bytes, EtagWithHash& out);

std::string EncodeStorageData(const StorageData& record);
Result<StorageData> DecodeStorageData(std::string_view bytes);

}  // namespace zelk::cachefile
