// AnyTLS padding schemes: key=value lines ("stop" and one line per packet number) that tell
// the client how to cut and pad its first writes, so that their record sizes do not give the
// protocol away. A scheme is immutable once parsed; each owner (an AnyTLS client or listener)
// holds its current one in a reference that sessions read at every write and that a server's
// scheme update replaces whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::anytls {

// Lines of key=value joined by line feeds; a line without "=" is dropped, nothing is trimmed,
// a later key wins.
using StringMap = std::map<std::string, std::string>;
std::string ToBytes(const StringMap& m);
StringMap StringMapFromBytes(std::string_view text);

// A size that is not a size: stop here when the payload is used up, go on otherwise.
inline constexpr int64_t kCheckMark = -1;
// Record sizes are cut to what a frame's 16-bit length can carry.
inline constexpr int64_t kMaxRecordSize = 65535;

extern const std::string_view kDefaultPaddingScheme;

class PaddingFactory {
 public:
  std::string RawScheme;
  uint32_t Stop = 0;
  std::string Md5;  // of RawScheme, 32 lowercase hex digits

  // The sizes for packet `pkt`, drawn anew at every call; empty without a line for it.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;

 private:
  friend std::shared_ptr<const PaddingFactory> NewPaddingFactory(std::string_view raw);
  StringMap scheme_;
};
using PaddingPtr = std::shared_ptr<const PaddingFactory>;

// Null when the text is not a scheme: empty, or without a "stop" line holding a number.
PaddingPtr NewPaddingFactory(std::string_view raw);
PaddingPtr DefaultPadding();

// An owner's current scheme.
class PaddingRef {
 public:
  PaddingPtr Load() const {
    std::lock_guard l(mu_);
    return current_;
  }
  void Store(PaddingPtr p) {
    std::lock_guard l(mu_);
    current_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  PaddingPtr current_;
};
using PaddingRefPtr = std::shared_ptr<PaddingRef>;

// Replaces the reference's scheme; false (and the old one stays) when the text is not one.
bool UpdatePaddingScheme(std::string_view raw, PaddingRef& ref);

// MD5 of the bytes as 32 lowercase hex digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace zelk::anytls
