#include "kernel/transport/shadowquic/jls.h"

#include <memory>

#include "kernel/transport/quic/connection.h"

namespace zelk::shadowquic {

Error ErrJLSAuthenticationFailed() { return Error("shadowquic: jls authentication failed"); }

std::function<Result<void>(tls::ClientHelloPlan&, tls::ClientHooks&)> ClientJLS(jls::User user) {
  return [user = std::move(user)](tls::ClientHelloPlan& plan, tls::ClientHooks& hooks) -> Result<void> {
    // The proof goes into the hello as sent, a resumed session's PSK with a zero binder
    // included; the binder is then computed over the proven hello.
    plan.seal_hello = [user](std::span<uint8_t> message) { return jls::ProveClientHelloMessage(user, message); };
    // Checked on every ServerHello: a resumed handshake shows no certificate.
    hooks.on_server_hello = [user](const tls::ConnectionState& state) -> Result<void> {
      auto auth = jls::AuthData(state.server_hello, jls::kServerHelloType);
      if (!auth || !jls::CheckFakeRandom(user, *auth, state.server_hello_msg.random)) {
        return Fail(ErrJLSAuthenticationFailed());
      }
      return {};
    };
    // The proof stands in for the chain, which is the server's own self-signed one.
    hooks.verify_certificate = [](ca::PeerChain, const tls::ConnectionState&) -> Result<void> { return {}; };
    return {};
  };
}

void ServeJLS(tls::ServerConfig& config, std::vector<jls::User> users) {
  auto all = std::make_shared<const std::vector<jls::User>>(std::move(users));
  auto inspect = std::move(config.inspect_client_hello);
  config.inspect_client_hello = [all, inspect](const tls::ClientHello& hello, tls::ByteView message) -> Result<void> {
    if (inspect) {
      if (auto r = inspect(hello, message); !r) return r;
    }
    if (!jls::ProvingUser(*all, message)) return Fail(ErrJLSAuthenticationFailed());
    return {};
  };
  auto edit = std::move(config.edit_server_hello);
  config.edit_server_hello = [all, edit](const tls::ClientHello& hello, tls::ByteView message, tls::ServerHello& sh,
                                         const EVP_MD* md) -> Result<void> {
    if (edit) {
      if (auto r = edit(hello, message, sh, md); !r) return r;
    }
    auto user = jls::ProvingUser(*all, message);
    if (!user) return Fail(ErrJLSAuthenticationFailed());
    return jls::ProveServerHello((*all)[*user], sh);
  };
}

std::string ProvenUser(std::span<const jls::User> users, const quic::Connection& conn) {
  auto user = jls::ProvingUser(users, conn.TlsState().client_hello);
  return user ? users[*user].Username : std::string();
}

}  // namespace zelk::shadowquic
