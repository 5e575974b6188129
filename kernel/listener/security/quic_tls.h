// The TLS of the QUIC server inbounds (TUIC, Hysteria2): TLS 1.3 inside QUIC with the entry's
// key pair, or a fresh self-signed one when both texts are empty.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kernel/component/ca/keypair.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/listener/config/auth_server.h"

namespace zelk::listener::security {

// The entry's client-auth-type, where a client CA without a type means require-and-verify.
ca::ClientAuthType ClientAuthPolicy(const config::TLSServer& cfg);
// The policy, once the client CAs it verifies against have loaded (their loader's error otherwise).
Result<ca::ClientAuthType> LoadedClientAuthPolicy(const config::TLSServer& cfg);

// `alpn` empty offers "h3" alone. Errors: the key pair and client CA loaders' and the ECH key
// parser's own; "client-auth is unavailable in this kernel's QUIC server" and "ech-key is
// unavailable in this kernel's QUIC server" for what the QUIC handshake does not do, rather
// than serving without it. The certificate is read once: a reloaded file needs a new listener.
Result<std::shared_ptr<const tls::ServerConfig>> QuicServerTLS(const config::TLSServer& cfg,
                                                               std::vector<std::string> alpn);

}  // namespace zelk::listener::security
