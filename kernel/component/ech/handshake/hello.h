// ECH in the ClientHello: the client seals its real ClientHello (the inner one) with HPKE to
// a server's ECH configuration inside an outer ClientHello that names only the public name;
// the server opens it with its ECH keys. The acceptance confirmation in the ServerHello random
// tells the client which hello the server went on with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <openssl/types.h>

#include "kernel/common/errors/error.h"
#include "kernel/common/hpke/hpke.h"
#include "kernel/component/ech/echparser/echparser.h"
#include "kernel/component/ech/keys.h"
#include "kernel/component/tls/engine/messages.h"

namespace zelk::ech::handshake {

inline constexpr uint16_t kExtensionECH = 0xfe0d;
inline constexpr uint16_t kExtensionECHOuterExtensions = 0xfd00;

struct SealedClientHello {
  tls::ClientHello outer;       // to send
  tls::ClientHello inner;       // with its "inner" ECH marker
  tls::Bytes inner_message;     // the inner hello as a handshake message (its transcript)
  echparser::ECHConfig config;  // the configuration sealed to
  hpke::Suite suite;
};

// Seals `inner` (the ClientHello the client means, with its real server name) to the first
// configuration of the list with a supported KEM and suite. The outer hello is the inner one
// with a fresh random, the configuration's public name as server name and the sealed inner
// hello in its ECH extension. Errors: the list's parse error, "ech: no supported ECH config".
Result<SealedClientHello> SealClientHello(std::span<const uint8_t> config_list, const tls::ClientHello& inner);

struct OpenedClientHello {
  tls::ClientHello inner;
  tls::Bytes inner_message;  // as a handshake message
};

// The server's side: nullopt when the hello carries no ECH, or when none of the keys opens it
// (the server then goes on with the outer hello and may offer RetryConfigs). Errors for an
// ECH extension or inner hello that is malformed: "ech: malformed ECH extension", "ech:
// malformed inner ClientHello", "ech: inner ClientHello without its marker".
Result<std::optional<OpenedClientHello>> OpenClientHello(const ECHKeys& keys, const tls::ClientHello& outer);

// The ECHConfigList of the keys' configurations, for the retry_configs a rejecting server sends.
tls::Bytes RetryConfigs(const ECHKeys& keys);

// The 8 bytes that end the ServerHello random when the server accepted ECH: over the inner
// ClientHello message and the ServerHello message whose last 8 random bytes are zero, with the
// hash of the chosen suite.
std::array<uint8_t, 8> AcceptConfirmation(const EVP_MD* md, const tls::ClientHello& inner, tls::ByteView inner_message,
                                          tls::ByteView server_hello_zeroed);

}  // namespace zelk::ech::handshake

namespace zelk::ech::handshake {

// The server's step after choosing its ServerHello for an accepted inner hello: the last 8
// bytes of its random become the acceptance confirmation.
Result<> ConfirmServerHello(const EVP_MD* md, const OpenedClientHello& opened, tls::ServerHello& sh);
// The client's step on the ServerHello message: true when the server accepted the inner hello
// (its transcript then starts with inner_message), false when it went on with the outer one.
// The comparison takes constant time.
bool ServerAccepted(const EVP_MD* md, const SealedClientHello& sealed, const tls::ServerHello& sh);

}  // namespace zelk::ech::handshake
