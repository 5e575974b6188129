/*
 * Decompresses in-memory Zstandard data on demand and compresses whole strings in one call. Open
 * sets up the decoder, and each ReadFull goes on from the input position the last one reached. The
 * compressed bytes are viewed, not copied, so they must outlive the source.
 */
#include "kernel/rules/provider/zstd_source.h"

#include <zstd.h>

#include <fmt/format.h>

namespace zelk::rules::provider {
namespace {

Error ZstdError(size_t code) { return Error(std::string("zstd: ") + ZSTD_getErrorName(code)); }

}  // namespace

struct ZstdSource::Ctx {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  // Freeing accepts null, so a context whose creation failed can be destroyed too.
  ~Ctx() { ZSTD_freeDCtx(dctx); }
};

ZstdSource::ZstdSource(std::string_view compressed, size_t limit, std::unique_ptr<Ctx> ctx)
    : in_(compressed), limit_(limit), ctx_(std::move(ctx)) {}

ZstdSource::~ZstdSource() = default;

Result<std::unique_ptr<ZstdSource>> ZstdSource::Open(std::string_view compressed, size_t limit) {
  auto ctx = std::make_unique<Ctx>();
  if (ctx->dctx == nullptr) return Fail(Error("zstd: cannot create a decoder"));
  return std::unique_ptr<ZstdSource>(new ZstdSource(compressed, limit, std::move(ctx)));
}

Result<void> ZstdSource::ReadFull(std::span<uint8_t> out) {
  // Subtracting avoids an overflow that adding could cause, and `produced_` never exceeds
  // `limit_`. With a limit of 100 and 90 produced, a request for 11 fails before decoding.
  if (out.size() > limit_ - produced_) {
    return Fail(Error(fmt::format("zstd: decompressed size exceeds {} bytes", limit_)));
  }
  produced_ += out.size();
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  while (dst.pos < dst.size) {
    if (pos_ == in_.size() && !frame_open_) {
      if (dst.pos == 0) return Fail(ErrEOF());
      return Fail(ErrUnexpectedEOF());
    }
    ZSTD_inBuffer src{in_.data(), in_.size(), pos_};
    // The decoder may still hold output after taking the last input, so only a call that moves
    // neither position proves a cut frame.
    const size_t before = dst.pos;
    const size_t ret = ZSTD_decompressStream(ctx_->dctx, &dst, &src);
    const bool consumed = src.pos != pos_;
    pos_ = src.pos;
    if (ZSTD_isError(ret)) return Fail(ZstdError(ret));
    // Zero means the frame is complete; the loop then goes on with the next one, so concatenated
    // frames read as one stream.
    frame_open_ = ret != 0;
    // A frame that still wants input when there is none left was cut short.
    if (frame_open_ && pos_ == in_.size() && !consumed && dst.pos == before) {
      return Fail(ErrUnexpectedEOF());
    }
  }
  return {};
}

Result<std::string> ZstdCompress(std::string_view plain) {
  // Sized for the worst case, then cut to the bytes written.
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return Fail(ZstdError(n));
  out.resize(n);
  return out;
}

}  // namespace zelk::rules::provider
