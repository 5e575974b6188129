/*
 * Puts the configured TLS or camouflage layer in front of an inbound's TCP listeners and starts
 * their accept loops. ServeSecured prepares the connection handler and the ALPN list,
 * ListenSecured opens each address, and WrapSecurity picks at most one layer for it. An accepted
 * connection then passes the security layer, an optional outer wrapper and the HTTP transport
 * before it reaches the server's own handler. Conflicting settings are refused before the address
 * in question starts accepting.
 */
#include "kernel/listener/security/security.h"

#include <algorithm>

#include "kernel/common/log/log.h"
#include "kernel/common/net/listener.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/component/ech/handshake/session.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/listener/jls/jls.h"
#include "kernel/listener/restls/restls.h"
#include "kernel/listener/security/http_transports.h"
#include "kernel/listener/security/quic_tls.h"
#include "kernel/listener/tlsmirror/tlsmirror.h"
#include "kernel/transport/jls/server.h"
#include "kernel/transport/shadowtls/server.h"
#include "kernel/transport/xhttp/server.h"
#include "kernel/transport/xhttp/server_conn.h"

namespace zelk::listener::security {
namespace {

// A fresh configuration per handshake, so a reloaded certificate file takes effect at once.
netio::Task<Result<netio::ConnPtr>> ServeTLS(Context ctx, netio::ConnPtr raw, ca::KeyPairLoader loader,
                                             ech::ECHKeysSource echKeys, std::vector<std::string> alpn) {
  // If ctx ends during the handshake, closing the raw connection makes the pending reads and
  // writes fail, so the coroutine does not hang.
  const AfterFuncGuard stop(ctx.AfterFunc([raw] { (void)raw->Close(); }));
  auto config = std::make_shared<tls::ServerConfig>();
  config->certificate = loader();
  config->alpn = std::move(alpn);
  auto conn =
      co_await ech::handshake::Server(raw, ech::handshake::ServerSettings{std::move(config), std::move(echKeys)});
  // The hook is released as soon as the handshake is over, on success and failure alike, so a
  // later end of ctx does not close a stream already handed out.
  stop();
  if (!conn) co_return Fail(conn.error());
  co_return netio::ConnPtr(std::move(*conn));
}

}  // namespace

// These conditions repeat the ones WrapSecurity branches on, so a new layer has to be added in
// both places. A certificate counts only together with its key; either one alone adds no layer.
bool AddsLayer(const config::TLSServer& cfg) {
  return (!cfg.Certificate.empty() && !cfg.PrivateKey.empty()) || cfg.ShadowTLS.Enable || cfg.ResTLS.Enable ||
         cfg.JLS.Enable || cfg.TLSMirror.Enabled() || !cfg.RealityConfig.PrivateKey.empty();
}

// Each branch returns, so a listener never gets two of these layers. The listener is moved on only
// at the very end of a branch; after an error the caller still has its own reference and must
// close the socket.
Result<std::shared_ptr<netio::TcpListener>> WrapSecurity(std::shared_ptr<netio::TcpListener> listener,
                                                         const config::TLSServer& cfg, const api::TunnelPtr& tunnel) {
  const bool hasCertificate = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  ca::KeyPairLoader loader;
  ech::handshake::ServerSettings echSettings;
  // The key pair is loaded ahead of the layer checks, so a broken one is reported before any
  // conflict with a layer. The ECH key is read only when there is a certificate to go with it.
  if (hasCertificate) {
    auto l = ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!l) return Fail(l.error());
    loader = std::move(*l);
    if (auto e = ech::handshake::LoadECHKey(cfg.EchKey, echSettings); !e) return Fail(e.error());
  }
  auto loaded = LoadedClientAuthPolicy(cfg);
  if (!loaded) return Fail(loaded.error());
  const auto policy = *loaded;
  if (cfg.ShadowTLS.Enable) {
    // A setting that the chosen layer cannot honour is an error and is not silently dropped:
    // shadow-tls together with a key pair ends here. The branches below follow the same pattern.
    if (hasCertificate) return Fail(Error("certificate is unavailable in shadow-tls"));
    if (!cfg.RealityConfig.PrivateKey.empty()) return Fail(Error("reality is unavailable in shadow-tls"));
    if (cfg.ResTLS.Enable) return Fail(Error("res-tls is unavailable in shadow-tls"));
    if (policy != ca::ClientAuthType::kNoClientCert) return Fail(Error("client-auth is unavailable in shadow-tls"));
    auto builder = shadowtls::New(tunnel, cfg.ShadowTLS);
    if (!builder) return Fail(builder.error());
    return (*builder)->NewListener(std::move(listener));
  }
  // Shadow-tls is off from here on, so this branch has no need to test for it.
  if (cfg.ResTLS.Enable) {
    if (hasCertificate) return Fail(Error("certificate is unavailable in restls"));
    if (!cfg.RealityConfig.PrivateKey.empty()) return Fail(Error("reality is unavailable in restls"));
    if (policy != ca::ClientAuthType::kNoClientCert) return Fail(Error("client-auth is unavailable in restls"));
    auto builder = restls::New(tunnel, cfg.ResTLS);
    if (!builder) return Fail(builder.error());
    return (*builder)->NewListener(std::move(listener));
  }
  if (cfg.JLS.Enable) {
    if (hasCertificate) return Fail(Error("certificate is unavailable in jls"));
    if (!cfg.RealityConfig.PrivateKey.empty()) return Fail(Error("reality is unavailable in jls"));
    if (policy != ca::ClientAuthType::kNoClientCert) return Fail(Error("client-auth is unavailable in jls"));
    auto builder = jls::New(tunnel, cfg.JLS);
    if (!builder) return Fail(builder.error());
    return (*builder)->NewListener(std::move(listener));
  }
  if (cfg.TLSMirror.Enabled()) {
    if (hasCertificate) return Fail(Error("certificate is unavailable in tlsmirror"));
    if (!cfg.RealityConfig.PrivateKey.empty()) return Fail(Error("reality is unavailable in tlsmirror"));
    if (policy != ca::ClientAuthType::kNoClientCert) return Fail(Error("client-auth is unavailable in tlsmirror"));
    auto builder = tlsmirror::New(tunnel, cfg.TLSMirror);
    if (!builder) return Fail(builder.error());
    return (*builder)->NewListener(std::move(listener));
  }
  // Reality has no switch of its own; a non-empty private key turns it on.
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (hasCertificate) return Fail(Error("certificate is unavailable in reality"));
    if (policy != ca::ClientAuthType::kNoClientCert) return Fail(Error("client-auth is unavailable in reality"));
    auto builder = cfg.RealityConfig.Build(tunnel);
    if (!builder) return Fail(builder.error());
    return (*builder)->NewListener(std::move(listener));
  }
  // With no layer configured the caller gets back the very listener it passed in.
  if (!hasCertificate) return listener;
  if (policy != ca::ClientAuthType::kNoClientCert)
    return Fail(Error("client-auth is unavailable in this kernel's TLS server"));
  // The loader is set by now, because a missing certificate has returned above. Loader, ECH keys
  // and ALPN list are held by the callback, so the listener does not depend on cfg staying alive.
  return net::NewHandleContextListener(
      Context::Background(), std::move(listener),
      [loader = std::move(loader), keys = std::move(echSettings.ech_keys), alpn = cfg.ALPN](
          Context ctx, netio::ConnPtr raw) { return ServeTLS(std::move(ctx), std::move(raw), loader, keys, alpn); },
      [](const Error& fault) { log::Errorln("tls server panic: {}", fault.Message()); });
}

// The found flag decides, not the name, so a user with an empty name is still reported. nullopt
// means that neither layer knows the connection.
std::optional<std::string> LayerUser(const netio::ConnPtr& conn) {
  if (auto [user, found] = zelk::jls::UserFromConn(conn); found) return user;
  if (auto [user, found] = zelk::shadowtls::UserFromConn(conn); found) return user;
  return std::nullopt;
}

// The addresses go live one after another: with two in the list, the first is already accepting
// when the second is opened. The handler must therefore be ready for connections before this is
// called.
Result<std::vector<std::shared_ptr<listener::common::StreamListener>>> ListenSecured(
    zelk::listener::inbound::ListenConfig& lc, const std::string& listen, const config::TLSServer& cfg,
    const api::TunnelPtr& tunnel, const listener::common::ConnHandler& handle, const OpenCarrier& open,
    const WrapCarrier& outer) {
  std::vector<std::shared_ptr<listener::common::StreamListener>> out;
  for (const std::string& addr : listener::common::SplitAddressList(listen)) {
    // A given opener replaces the ordinary TCP listen entirely, and the options held by lc then
    // play no part in opening the socket.
    auto l = open ? open(addr) : lc.Listen(Context::Background(), "tcp", addr);
    if (!l) return Fail(l.error());
    auto secured = WrapSecurity(*l, cfg, tunnel);
    // No StreamListener owns the socket yet, so it has to be closed by hand.
    if (!secured) {
      (void)(*l)->Close();
      return Fail(secured.error());
    }
    // The outer wrapper goes around the secured listener, so it receives streams whose security
    // handshake is done.
    if (outer) {
      secured = outer(*secured);
      // The failed result has replaced the secured listener, which leaves l as the handle to
      // close.
      if (!secured) {
        (void)(*l)->Close();
        return Fail(secured.error());
      }
    }
    // Both the StreamListener and the accept loop take the outermost listener. Accepting from l
    // instead would hand out streams that skipped the layers.
    auto listener = std::make_shared<listener::common::StreamListener>(*secured, addr);
    out.push_back(listener);
    listener::common::StartAcceptLoop(lc.Executor(), *secured, listener->Closed(), handle);
  }
  return out;
}

Result<std::shared_ptr<listener::common::StreamListeners>> ServeSecured(
    zelk::listener::inbound::ListenConfig& lc, const std::string& listen, const config::TLSServer& cfg,
    const api::TunnelPtr& tunnel, zelk::listener::inbound::Additions additions, std::string_view kind,
    AdditionsHandler handle, std::string wsPath, std::string grpcService, const xhttp::Config* xhttpConfig) {
  if (additions.empty()) additions = zelk::listener::inbound::DefaultAdditions(kind);
  // One constant copy of the additions serves all connections of all addresses.
  auto shared = std::make_shared<const zelk::listener::inbound::Additions>(std::move(additions));
  listener::common::ConnHandler served = [handle = std::move(handle), shared](netio::ConnPtr conn) {
    return handle(std::move(conn), shared);
  };
  // The ALPN list is extended below, so the work is done on a copy and the caller's configuration
  // stays as it was.
  config::TLSServer secured = cfg;
  std::shared_ptr<xhttp::ServerHandler> xhttpHandler;
  listener::common::ConnHandler front;
  // With an XHTTP configuration the WebSocket path and the gRPC name are not looked at.
  if (xhttpConfig != nullptr) {
    auto h = xhttp::ServerHandler::New(*xhttpConfig, std::move(served), nullptr);
    if (!h) return Fail(h.error());
    xhttpHandler = *h;
    front = [xhttpHandler](netio::ConnPtr conn) { return xhttp::ServeConn(std::move(conn), xhttpHandler); };
    for (const char* proto : {"http/1.1", "h2"}) {
      // Each missing protocol is put at the front, so an empty list ends as "h2", "http/1.1",
      // while a list holding just "h2" ends as "http/1.1", "h2". Protocols already listed keep
      // their relative order.
      if (std::ranges::find(secured.ALPN, proto) == secured.ALPN.end())
        secured.ALPN.insert(secured.ALPN.begin(), proto);
    }
  } else {
    // The names are read here before the next statement moves them away. The transports' protocols
    // follow the configured ones.
    for (auto& proto : TransportALPN(wsPath, grpcService)) secured.ALPN.push_back(std::move(proto));
    front = WithHTTPTransports(std::move(wsPath), std::move(grpcService), std::move(served));
  }
  auto listeners = ListenSecured(lc, listen, secured, tunnel, front);
  if (!listeners) {
    // The close callback is registered only further down, so on this path the handler has to be
    // closed directly.
    if (xhttpHandler) xhttpHandler->Close();
    return Fail(listeners.error());
  }
  auto result = std::make_shared<listener::common::StreamListeners>(std::move(*listeners));
  // Sessions still waiting for their other half end with the listener.
  if (xhttpHandler) result->OnClose([xhttpHandler] { xhttpHandler->Close(); });
  return result;
}

}  // namespace zelk::listener::security
