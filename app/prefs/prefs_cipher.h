// The cipher of sensitive preference values: "enc1:" followed by URL-safe Base64 (padded) of
// nonce || AES-256-GCM(value) || tag under the preference key. The key and the cipher are
// set up once per process.
#pragma once

#include <string>
#include <string_view>

#include "app/common/crypto/crypto.h"
#include "app/common/error/error.h"

namespace zelk::app {

class PrefsCipher {
 public:
  static constexpr std::string_view kMarker = "enc1:";

  // Over the process's preference key (from the key file).
  static PrefsCipher& instance();
  explicit PrefsCipher(ui::Result<ui::Key32> key) : key_(std::move(key)) {}

  ui::Result<std::string> encrypt(std::string_view text) const;
  // A text without the marker comes back unchanged; otherwise the value, or the format error
  // "prefs cipher blob too short", or a failure to verify.
  ui::Result<std::string> decrypt(std::string_view text) const;

 private:
  ui::Result<ui::Key32> key_;
};

inline PrefsCipher& prefsCipher() { return PrefsCipher::instance(); }

}  // namespace zelk::app
