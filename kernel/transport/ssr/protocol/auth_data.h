// What the authenticating plugins share: the per-proxy client identity handed to every new
// connection, the user identity read from the protocol parameter, the length of the first
// frame's head, and the two authentication blocks of the first frame.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string_view>

#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {

using HmacMethod = std::function<Bytes(View key, View data)>;
using HashDigestMethod = std::function<Bytes(View data)>;

// The low 32 bits of the kernel clock's Unix time.
uint32_t Now32();

struct AuthData {
  std::array<std::byte, 4> client_id{};
  uint32_t connection_id = 0;

  // 12 bytes: LE32 time, client id, LE32 connection id.
  void PutAuthData(Bytes& out) const;
  // The 16-byte block of time, ids, a and b (16 bits each), AES-128-CBC under the key derived
  // from base64(user_key) + salt. On failure nothing is appended.
  Result<void> PutEncryptedData(Bytes& out, View user_key, std::string_view salt, int a, int b) const;
};

// One per plugin instance: every new connection gets its own copy with the next id; a new
// client id is drawn at the start and after the id passes FF000000.
class AuthDataSource {
 public:
  AuthData Next();

 private:
  std::mutex mu_;
  AuthData data_;
};

// Standard Base64 with padding.
std::string B64(View b);

// The AES-128 key of the encrypted block: Kdf of base64(user_key) followed by salt.
Bytes EncryptedDataKey(View user_key, std::string_view salt);

struct UserData {
  Bytes user_key;
  std::array<std::byte, 4> user_id{};
};

// "<id>:<password>" gives the user id (LE32) and the password's key (hashed when `hash` is
// set); anything else falls back to the proxy key and a random id, with a warning for an id
// that is not a number.
UserData InitUserData(std::string_view param, std::string_view name, View key, const HashDigestMethod& hash);
// The user id a parameter names, if it names one.
std::optional<std::array<std::byte, 4>> ParamUserID(std::string_view param);

// How much of the first write goes into the authenticated first frame: the target address
// and up to 31 bytes more.
size_t GetDataLength(View b);

// mac(key, data)[:n] appended to out.
void AppendMac(Bytes& out, const HmacMethod& mac, View key, View data, size_t n);
// key followed by LE32 of id.
Bytes KeyWithID(View key, uint32_t id);

}  // namespace zelk::ssr::protocol
