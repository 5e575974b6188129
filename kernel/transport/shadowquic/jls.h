// JLS inside the QUIC handshake: the client proves its user in the ClientHello random and
// trusts only a server that proves the same user back in its ServerHello random, in place of a
// certificate check; the server refuses a hello that proves none of its users.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/transport/jls/proof.h"

namespace zelk::quic {
class Connection;
}

namespace zelk::shadowquic {

// "shadowquic: jls authentication failed": the server did not prove the user.
Error ErrJLSAuthenticationFailed();

// The QUIC client's hello edit (quic::Config::edit_client_handshake): the proof is sealed into
// the hello before a resumed session's binder is computed, and the server's proof is checked
// on its ServerHello, resumed or not.
std::function<Result<void>(tls::ClientHelloPlan&, tls::ClientHooks&)> ClientJLS(jls::User user);

// Adds the JLS checks to a QUIC server's TLS configuration (kept hooks run first).
void ServeJLS(tls::ServerConfig& config, std::vector<jls::User> users);

// The name of the user the connection's ClientHello proved; empty when none did.
std::string ProvenUser(std::span<const jls::User> users, const quic::Connection& conn);

}  // namespace zelk::shadowquic
