// Reads a Zstandard stream held in memory as a byte source, decompressing only as far as the
// reader asks.
#pragma once

#include <memory>
#include <string_view>

#include "kernel/component/trie/byte_io.h"

namespace zelk::rules::provider {

class ZstdSource final : public trie::ByteSource {
 public:
  // Fails with the decoder's error when it cannot be set up.
  static Result<std::unique_ptr<ZstdSource>> Open(std::string_view compressed);
  ~ZstdSource() override;
  ZstdSource(const ZstdSource&) = delete;
  ZstdSource& operator=(const ZstdSource&) = delete;

  // "EOF" at the end of the last frame with nothing read, "unexpected EOF" when the stream
  // ends inside a frame or inside the request; a corrupt stream gives the decoder's error.
  Result<void> ReadFull(std::span<uint8_t> out) override;

 private:
  struct Ctx;
  explicit ZstdSource(std::string_view compressed, std::unique_ptr<Ctx> ctx);

  std::string_view in_;
  size_t pos_ = 0;
  bool frameOpen_ = false;  // inside a frame that has not ended yet
  std::unique_ptr<Ctx> ctx_;
};

// The content compressed as one Zstandard frame at the default level.
Result<std::string> ZstdCompress(std::string_view plain);

}  // namespace zelk::rules::provider
