/*
 * Builds and reads the identities that the authenticating protocols put into a client's first
 * frame. AuthDataSource gives each connection a copy of the client id with a fresh connection id,
 * and AuthData writes that copy out with the current time, either plain or as one encrypted block.
 * InitUserData and ParamUserID turn the protocol parameter into a user id and key, with the proxy
 * key as the fallback. The remaining helpers choose how much data joins the first frame and form
 * MACs and per-frame keys.
 */
#include "kernel/transport/ssr/protocol/auth_data.h"

#include <charconv>
#include <chrono>

#include <openssl/evp.h>

#include "kernel/common/convert/base64.h"
#include "kernel/common/log/log.h"
#include "kernel/ntp/clock.h"
#include "kernel/transport/shadowsocks/core/cipher.h"

namespace zelk::ssr::protocol {

uint32_t Now32() {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
}

std::string B64(View b) {
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                               convert::Alphabet::kStd, true);
}

Bytes EncryptedDataKey(View user_key, std::string_view salt) {
  std::string text = B64(user_key);
  text += salt;
  return shadowsocks::core::Kdf(text, 16);
}

void AuthData::PutAuthData(Bytes& out) const {
  auto* p = tools::Grow(out, 12);
  tools::PutLE32(p, Now32());
  std::memcpy(p + 4, client_id.data(), 4);
  tools::PutLE32(p + 8, connection_id);
}

Result<void> AuthData::PutEncryptedData(Bytes& out, View user_key, std::string_view salt, int a, int b) const {
  std::array<std::byte, 16> block{};
  tools::PutLE32(block.data(), Now32());
  std::memcpy(block.data() + 4, client_id.data(), 4);
  tools::PutLE32(block.data() + 8, connection_id);
  tools::PutLE16(block.data() + 12, uint32_t(a));
  tools::PutLE16(block.data() + 14, uint32_t(b));
  auto key = EncryptedDataKey(user_key, salt);

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  unsigned char enc[32];
  int n = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, enc, &n, reinterpret_cast<const unsigned char*>(block.data()), 16) == 1 && n == 16;
  // Freeing a null context is allowed, so this one call serves success and every failure.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    Error err("aes-128-cbc: cannot create the cipher");
    log::Warnln("New cipher error: {}", err.Message());
    return Fail(err);
  }
  tools::Append(out, std::as_bytes(std::span(enc, 16)));
  return {};
}

AuthData AuthDataSource::Next() {
  std::lock_guard lock(mu_);
  // Zero marks the unused initial state. The mask and the increment below make a new series start
  // between 1 and 0x1000000, far from the upper limit. The lock keeps concurrent connections from
  // getting the same id.
  if (data_.connection_id > 0xFF000000u || data_.connection_id == 0) {
    tools::RandBytes(data_.client_id);
    data_.connection_id = uint32_t(tools::RandUint64()) & 0xFFFFFFu;
  }
  ++data_.connection_id;
  return data_;
}

std::optional<std::array<std::byte, 4>> ParamUserID(std::string_view param) {
  auto colon = param.find(':');
  if (colon == param.npos) return std::nullopt;
  auto digits = param.substr(0, colon);
  uint32_t id = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole text before the colon must be a number that fits 32 bits: "12:pw" gives the bytes 0C
  // 00 00 00, while "12a:pw", ":pw" and 4294967296 give nothing.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  std::array<std::byte, 4> out;
  tools::PutLE32(out.data(), id);
  return out;
}

UserData InitUserData(std::string_view param, std::string_view name, View key, const HashDigestMethod& hash) {
  UserData u;
  auto colon = param.find(':');
  if (colon != param.npos) {
    auto id = ParamUserID(param);
    if (!id) {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", name);
    } else {
      auto rest = param.substr(colon + 1);
      // The password ends at a second colon, so "12:pw:x" yields "pw". An empty password counts
      // only when a hash is given; otherwise the proxy key below takes over.
      auto password = rest.substr(0, rest.find(':'));
      if (!password.empty() || hash) {
        u.user_id = *id;
        u.user_key = hash ? hash(tools::AsBytes(password))
                          : Bytes(tools::AsBytes(password).begin(), tools::AsBytes(password).end());
      }
    }
  }
  if (u.user_key.empty()) {
    u.user_key.assign(key.begin(), key.end());
    tools::RandBytes(u.user_id);
  }
  return u;
}

size_t GetDataLength(View b) {
  size_t head = 30;
  if (b.size() >= 2) {
    // The low three bits select the SOCKS address type: IPv4 takes 1 + 4 + 2 bytes, IPv6 1 + 16 +
    // 2, and a name 4 plus its length. An 11-byte name gives 15, to which the random part is
    // added; the result never exceeds the data at hand.
    switch (uint8_t(b[0]) & 7) {
      case 1:
        head = 7;
        break;
      case 3:
        head = 4 + size_t(uint8_t(b[1]));
        break;
      case 4:
        head = 19;
        break;
      default:
        head = 30;
    }
  }
  return std::min(head + size_t(tools::RandIntN(32)), b.size());
}

void AppendMac(Bytes& out, const HmacMethod& mac, View key, View data, size_t n) {
  auto m = mac(key, data);
  tools::Append(out, View(m).first(std::min(n, m.size())));
}

Bytes KeyWithID(View key, uint32_t id) {
  Bytes k(key.begin(), key.end());
  tools::PutLE32(tools::Grow(k, 4), id);
  return k;
}

}  // namespace zelk::ssr::protocol
