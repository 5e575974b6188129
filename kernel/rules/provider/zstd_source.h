// Reads a Zstandard stream held in memory as a byte source, decompressing only as far as the
// reader asks.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "kernel/component/trie/byte_io.h"

namespace zelk::rules::provider {

// What a rule set may decompress to. A few compressed bytes can stand for gigabytes; the
// largest real rule sets decompress to a few megabytes.
inline constexpr size_t kMaxDecompressedSize = size_t{64} << 20;

class ZstdSource final : public trie::ByteSource {
 public:
  // Fails with the decoder's error when it cannot be set up. Reading past `limit`
  // decompressed bytes fails with "zstd: decompressed size exceeds <limit> bytes".
  static Result<std::unique_ptr<ZstdSource>> Open(std::string_view compressed, size_t limit = kMaxDecompressedSize);
  ~ZstdSource() override;
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  // "EOF" at the end of the last frame with nothing read, "unexpected EOF" when the stream
  // ends inside a frame or inside the request; a corrupt stream gives the decoder's error.
  Result<void> ReadFull(std::span<uint8_t> out) override;

 private:
  struct Ctx;
  ZstdSource(std::string_view compressed, size_t limit, std::unique_ptr<Ctx> ctx);

  std::string_view in_;
  size_t pos_ = 0;
  size_t limit_;
  size_t produced_ = 0;
  bool frame_open_ = false;  // inside a frame that has not ended yet
  std::unique_ptr<Ctx> ctx_;
};

// The content compressed as one Zstandard frame at the default level.
Result<std::string> ZstdCompress(std::string_view plain);

}  // namespace zelk::rules::provider
