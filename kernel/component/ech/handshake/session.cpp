/*
 * Adds ECH to the engine's client and server handshakes. On the client, PrepareClient swaps the
 * planned hello for a sealed one and installs callbacks that share one ClientECHState. The engine
 * then runs, and FinishClient turns a rejection into an error. On the server, the first hello is
 * read here, opened with the current keys if possible, and handed to the engine as either the
 * inner or the outer hello.
 */
#include "kernel/component/ech/handshake/session.h"

#include "kernel/component/ca/verify.h"
#include "kernel/component/ech/handshake/hello.h"
#include "kernel/component/tls/engine/crypto.h"

namespace zelk::ech::handshake {
// If sealing fails, plan and hooks are left untouched. The callbacks hold the state by shared
// pointer, so it lives as long as they do.
Result<std::shared_ptr<ClientECHState>> PrepareClient(std::span<const uint8_t> config_list,
                                                      std::shared_ptr<const ca::TLSConfig> config,
                                                      tls::ClientHelloPlan& plan, tls::ClientHooks& hooks) {
  auto sealed = SealClientHello(config_list, plan.hello);
  if (!sealed) return Fail(sealed.error());
  auto state = std::make_shared<ClientECHState>();
  state->sealed = std::move(*sealed);
  plan.hello = state->sealed.outer;
  plan.inner_hello = state->sealed.inner_message;
  plan.inner_accepted = [state](const tls::ServerHello& sh, tls::ByteView) -> Result<bool> {
    const tls::SuiteInfo* suite = tls::LookupSuite(sh.cipher_suite);
    // The confirmation is computed with the suite's hash, so an unknown or older suite ends the
    // handshake here instead of counting as a rejection.
    if (suite == nullptr || !suite->tls13) return Fail(Error("ech: the server chose no TLS 1.3 suite"));
    state->accepted = ServerAccepted(suite->md(), state->sealed, sh);
    return state->accepted;
  };
  hooks.on_encrypted_extensions = [state](const tls::Extensions& exts) -> Result<void> {
    const auto* ech = tls::FindExtension(exts, kExtensionECH);
    // Depends on the acceptance check having run first. A list sent by a server that accepted is
    // ignored.
    if (!state->accepted && ech != nullptr) state->retry_configs = ech->data;
    return {};
  };
  // The chain is checked against the inner name when the server took the inner hello, else
  // against the public name the outer hello showed.
  // Skipping the chain check (as a certificate pin does) never skips the connection check.
  hooks.verify_certificate = [state, config](ca::PeerChain chain, const tls::ConnectionState&) -> Result<void> {
    const auto& public_name = state->sealed.config.PublicName;
    // With ServerName "example.test" and public name "public.test", an accepted handshake is
    // checked for the first name and a rejected one for the second.
    std::string name = state->accepted ? config->ServerName : std::string(public_name.begin(), public_name.end());
    // InsecureSkipVerify counts only after acceptance. On a rejection the chain is still verified,
    // because the retry configurations arrive over this connection.
    if (!(config->InsecureSkipVerify && state->accepted)) {
      if (auto r = ca::NewNameCertVerifier(config->RootCAs, name, config->Time)(chain); !r) return Fail(r.error());
    }
    if (state->accepted && config->VerifyConnection) return config->VerifyConnection(chain, name);
    return {};
  };
  return state;
}

Result<std::shared_ptr<tls::Conn>> FinishClient(Result<std::shared_ptr<tls::Conn>> conn, const ClientECHState& state,
                                                std::shared_ptr<tls::Bytes> retry_configs) {
  // A failed handshake returns before retry_configs is written, so the caller gets a list only
  // from a handshake that passed the certificate check. After a rejection without an offer, the
  // caller's bytes become empty.
  if (!conn) return Fail(conn.error());
  if (!state.accepted) {
    (void)(*conn)->Close();
    if (retry_configs) *retry_configs = state.retry_configs;
    return Fail(Error("tls: server rejected ECH"));
  }
  return std::move(*conn);
}

netio::Task<Result<std::shared_ptr<tls::Conn>>> Client(netio::ConnPtr raw, std::shared_ptr<const ClientConfig> config,
                                                       std::shared_ptr<tls::Bytes> retry_configs) {
  // Shares ownership with config while pointing at its base part, so no copy is made.
  std::shared_ptr<const ca::TLSConfig> base(config, config.get());
  // ECH needs TLS 1.3, so 1.2 is left out. This is set before the list is examined and so applies
  // to the plain handshake too.
  auto plan = tls::StandardClientHello(*config, tls::HelloOptions{.tls12 = false});
  if (!plan) co_return Fail(plan.error());
  if (config->EncryptedClientHelloConfigList.empty()) co_return co_await tls::Client(raw, base, std::move(*plan));
  tls::ClientHooks hooks;
  auto state = PrepareClient(config->EncryptedClientHelloConfigList, base, *plan, hooks);
  if (!state) co_return Fail(state.error());
  auto conn = co_await tls::Client(raw, base, std::move(*plan), std::move(hooks));
  // The local state pointer keeps the results readable after the hooks have been moved into the
  // engine.
  co_return FinishClient(std::move(conn), **state, std::move(retry_configs));
}

Result<> LoadECHKey(std::string_view text, ServerSettings& settings) {
  // An empty text leaves a previously installed source in place, and so does a text that fails to
  // load.
  if (text.empty()) return {};
  auto source = NewECHKeysSource(text);
  if (!source) return Fail(source.error());
  settings.ech_keys = std::move(*source);
  return {};
}

netio::Task<Result<std::shared_ptr<tls::Conn>>> Server(netio::ConnPtr raw, ServerSettings settings) {
  if (!settings.ech_keys) co_return co_await tls::Server(raw, settings.tls);
  auto first = co_await tls::ReadClientHello(*raw);
  if (!first) co_return Fail(first.error());
  // The source is asked once per connection, and the pointer is held to the end, so opening and
  // retry offer use the same set of keys.
  const ECHKeysPtr keys = settings.ech_keys();
  auto opened = OpenClientHello(keys ? *keys : ECHKeys{}, first->hello);
  if (!opened) co_return Fail(opened.error());
  // The callbacks below belong to one connection, so they go on a copy and not on the shared
  // configuration.
  auto config = std::make_shared<tls::ServerConfig>(*settings.tls);
  if (*opened) {
    auto accepted = std::make_shared<const OpenedClientHello>(std::move(**opened));
    // The parsed hello and its raw bytes are replaced together, so the engine negotiates from the
    // same hello it hashes.
    first->hello = accepted->inner;
    first->message = accepted->inner_message;
    config->edit_server_hello = [accepted](const tls::ClientHello&, tls::ByteView, tls::ServerHello& sh,
                                           const EVP_MD* md) { return ConfirmServerHello(md, *accepted, sh); };
  } else if (keys && tls::FindExtension(first->hello.extensions, kExtensionECH) != nullptr) {
    config->extra_encrypted_extensions = [retry = RetryConfigs(*keys)](const tls::ClientHello&) {
      return tls::Extensions{{kExtensionECH, retry}};
    };
  }
  // The hello has already been consumed from the connection, so it must be passed along.
  co_return co_await tls::Server(raw, std::move(config), std::move(*first));
}

}  // namespace zelk::ech::handshake
