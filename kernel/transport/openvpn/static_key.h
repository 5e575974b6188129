// The key files of OpenVPN's control-packet protection: a static key file (tls-auth,
// tls-crypt) holds 256 bytes in hexadecimal between marker lines; a tls-crypt-v2 client key
// file is a PEM block with the client's 256-byte key followed by the server-wrapped copy the
// client sends unchanged.
#pragma once

#include <string_view>

#include "kernel/transport/openvpn/packet.h"

namespace zelk::transport::openvpn {

inline constexpr size_t kStaticKeySize = 256;

// "invalid static key length %d, expected 256 bytes", or the hexadecimal decoder's error.
Result<Bytes> DecodeStaticKey(std::string_view text);

struct TLSCryptV2ClientKey {
  Bytes key;      // 256 bytes
  Bytes wrapped;  // sent to the server as it is
};
// "invalid tls-crypt-v2 client PEM", "tls-crypt-v2 client PEM missing wrapped key".
Result<TLSCryptV2ClientKey> DecodeTLSCryptV2ClientKey(std::string_view text);

// Trimmed and upper case; "" is "SHA256" and "SHA-1" is "SHA1".
std::string normalizeAuth(std::string_view auth);

}  // namespace zelk::transport::openvpn
