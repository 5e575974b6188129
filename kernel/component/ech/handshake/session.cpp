#include "kernel/component/ech/handshake/session.h"

#include "kernel/common/tls/crypto.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/ech/handshake/hello.h"

namespace zelk::ech::handshake {
namespace {

// What the client's hooks learn during one handshake.
struct ClientState {
  SealedClientHello sealed;
  bool accepted = false;
  tls::Bytes retry_configs;
};

}  // namespace

netio::Task<Result<std::shared_ptr<tls::Conn>>> Client(netio::ConnPtr raw, std::shared_ptr<const ClientConfig> config,
                                                       std::shared_ptr<tls::Bytes> retry_configs) {
  std::shared_ptr<const ca::TLSConfig> base(config, config.get());
  auto plan = tls::StandardClientHello(*config, tls::HelloOptions{.tls12 = false});
  if (!plan) co_return Fail(plan.error());
  if (config->EncryptedClientHelloConfigList.empty()) co_return co_await tls::Client(raw, base, std::move(*plan));

  auto sealed = SealClientHello(config->EncryptedClientHelloConfigList, plan->hello);
  if (!sealed) co_return Fail(sealed.error());
  auto state = std::make_shared<ClientState>();
  state->sealed = std::move(*sealed);
  plan->hello = state->sealed.outer;
  plan->inner_hello = state->sealed.inner_message;
  plan->inner_accepted = [state](const tls::ServerHello& sh, tls::ByteView) -> Result<bool> {
    const tls::SuiteInfo* suite = tls::LookupSuite(sh.cipher_suite);
    if (suite == nullptr || !suite->tls13) return Fail(Error("ech: the server chose no TLS 1.3 suite"));
    state->accepted = ServerAccepted(suite->md(), state->sealed, sh);
    return state->accepted;
  };

  tls::ClientHooks hooks;
  hooks.on_encrypted_extensions = [state](const tls::Extensions& exts) -> Result<void> {
    const auto* ech = tls::FindExtension(exts, kExtensionECH);
    if (!state->accepted && ech != nullptr) state->retry_configs = ech->data;
    return {};
  };
  // The chain is checked against the inner name when the server took the inner hello, else
  // against the public name the outer hello showed.
  hooks.verify_certificate = [state, config](ca::PeerChain chain, const tls::ConnectionState&) -> Result<void> {
    if (config->InsecureSkipVerify && state->accepted) return {};
    const auto& public_name = state->sealed.config.PublicName;
    std::string name = state->accepted ? config->ServerName : std::string(public_name.begin(), public_name.end());
    if (auto r = ca::NewNameCertVerifier(config->RootCAs, name, config->Time)(chain); !r) return Fail(r.error());
    if (state->accepted && config->VerifyConnection) return config->VerifyConnection(chain, name);
    return {};
  };
  auto conn = co_await tls::Client(raw, base, std::move(*plan), std::move(hooks));
  if (!conn) co_return Fail(conn.error());
  if (!state->accepted) {
    (void)(*conn)->Close();
    if (retry_configs) *retry_configs = state->retry_configs;
    co_return Fail(Error("tls: server rejected ECH"));
  }
  co_return std::move(*conn);
}

Result<> LoadECHKey(std::string_view text, ServerSettings& settings) {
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
  const ECHKeysPtr keys = settings.ech_keys();
  auto opened = OpenClientHello(keys ? *keys : ECHKeys{}, first->hello);
  if (!opened) co_return Fail(opened.error());
  auto config = std::make_shared<tls::ServerConfig>(*settings.tls);
  if (*opened) {
    auto accepted = std::make_shared<const OpenedClientHello>(std::move(**opened));
    first->hello = accepted->inner;
    first->message = accepted->inner_message;
    config->edit_server_hello = [accepted](const tls::ClientHello&, tls::ByteView, tls::ServerHello& sh,
                                           const EVP_MD* md) { return ConfirmServerHello(md, *accepted, sh); };
  } else if (keys && tls::FindExtension(first->hello.extensions, kExtensionECH) != nullptr) {
    config->extra_encrypted_extensions = [retry = RetryConfigs(*keys)](const tls::ClientHello&) {
      return tls::Extensions{{kExtensionECH, retry}};
    };
  }
  co_return co_await tls::Server(raw, std::move(config), std::move(*first));
}

}  // namespace zelk::ech::handshake
