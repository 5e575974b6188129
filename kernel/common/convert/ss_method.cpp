/*
 * Decides whether a cipher name and a password fit together. Names in a fixed table are accepted
 * with whatever password comes along, while the three 2022 methods also require base64 keys of an
 * exact length. convertSS relies on the answer to tell a correct base64 decode of the user info
 * from a wrong one, so a cipher missing here sends its links through the fallback decode.
 */
#include "kernel/common/convert/ss_method.h"

#include <array>

#include "kernel/common/convert/base64.h"

namespace zelk::convert {
namespace {

// Compared byte for byte, so an upper-case spelling of a cipher is not found.
constexpr std::array<std::string_view, 23> kClassic = {"none",
                                                       "plain",
                                                       "dummy",
                                                       "rc4-md5",
                                                       "aes-128-ctr",
                                                       "aes-192-ctr",
                                                       "aes-256-ctr",
                                                       "aes-128-cfb",
                                                       "aes-192-cfb",
                                                       "aes-256-cfb",
                                                       "chacha20",
                                                       "chacha20-ietf",
                                                       "xchacha20",
                                                       "aes-128-gcm",
                                                       "aes-192-gcm",
                                                       "aes-256-gcm",
                                                       "chacha20-ietf-poly1305",
                                                       "xchacha20-ietf-poly1305",
                                                       "chacha20-poly1305",
                                                       "xchacha20-poly1305",
                                                       "aes-128-ccm",
                                                       "aes-256-ccm",
                                                       "rabbit128-poly1305"};

}  // namespace

bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password) {
  for (std::string_view m : kClassic) {
    if (m == method) return true;
  }
  std::size_t key_size = 0;
  if (method == "2022-blake3-aes-128-gcm") key_size = 16;
  if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") {
    key_size = 32;
  }
  // A key size still at zero means the method is unknown.
  if (key_size == 0 || password.empty()) return false;
  while (true) {
    const auto colon = password.find(':');
    // Each part between colons must decode to exactly the key size: 16 bytes are 24 padded base64
    // characters, 32 bytes are 44. For the last part `colon` is npos and substr takes all that
    // remains. One bad part rejects the password.
    auto key = DecodeBase64(password.substr(0, colon), Alphabet::kStd, true);
    if (!key || key->size() != key_size) return false;
    if (colon == std::string_view::npos) return true;
    password.remove_prefix(colon + 1);
  }
}

}  // namespace zelk::convert
