/*
 * Runs the client side of a TLS handshake in which the hello randoms of both sides carry proofs of
 * the user's credentials. NewClient chooses between a browser-like hello and the TLS engine's own.
 * Either path puts the proof in after all other edits, hands the hello's exact bytes to a Verifier
 * that runs in the certificate hook, and ends in Finish. Finish returns the connection only if the
 * Verifier saw the server's proof and the version is TLS 1.3. Otherwise the dial fails, after a
 * short visit to the site when a browser profile was in use and the server gave no proof.
 */
#include "kernel/transport/jls/client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/utils/random.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/reality.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/ntp/clock.h"

namespace zelk::jls {
namespace {

const std::vector<std::string> kDefaultALPN = {"h2", "http/1.1"};

// Runs in NewClientConfig and again in NewClient, since a ClientConfig can also be filled in by
// hand. The first empty field decides the error.
Result<void> CheckFields(const std::string& serverName, const User& user) {
  if (serverName.empty()) return Fail(Error("jls: server name is required"));
  if (user.Username.empty()) return Fail(Error("jls: username is required"));
  if (user.Password.empty()) return Fail(Error("jls: password is required"));
  return {};
}

std::shared_ptr<ca::TLSConfig> BaseConfig(const ClientConfig& config) {
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = config.ServerName;
  // A list that is present but empty is passed on empty; only an absent one gives the default
  // pair.
  tls->NextProtos = config.ALPN ? *config.ALPN : kDefaultALPN;
  tls->InsecureSkipVerify = true;  // the verifier below decides
  tls->RootCAs = ca::GetCertPool();
  tls->Time = [] { return ntp::Now(); };
  return tls;
}

// What the verifier learns during one handshake.
struct Verifier {
  User user;
  std::string serverName;
  // The hello as it was proven. If the engine reports different bytes, the server's proof is not
  // tried and the certificate chain decides.
  tls::Bytes clientHello;
  bool authenticated = false;

  Result<void> operator()(ca::PeerChain chain, const tls::ConnectionState& state) {
    if (state.client_hello == clientHello) {
      if (state.server_hello.empty()) return Fail(Error("jls: uTLS server hello is unavailable"));
      auto auth = AuthData(state.server_hello, kServerHelloType);
      if (!auth) return Fail(auth.error());
      // A failed check is not an error yet: this may be a genuine site, so it goes on to the chain
      // check.
      if (CheckFakeRandom(user, *auth, state.server_hello_msg.random)) {
        authenticated = true;
        return {};
      }
    }
    if (chain.empty()) return Fail(Error("jls: fallback server sent no certificates"));
    auto roots = ca::GetCertPool();
    // A valid chain lets the handshake complete with authenticated still false, which Finish turns
    // into a failure after the visit. An invalid chain fails the handshake itself, so there is no
    // visit.
    return ca::VerifyChain(chain.front(), chain.subspan(1), roots.get(), serverName, [] { return ntp::Now(); });
  }
};

// One HTTP/1.1 GET of the site over the established connection, like a browser's first visit;
// the answer is not read beyond its first bytes and nothing is reported.
netio::Task<void> HTTP11Fallback(std::shared_ptr<tls::Conn> conn, std::string serverName, std::string userAgent) {
  // The request for https://<serverName>, in origin form as a browser sends it.
  const std::string request = "GET / HTTP/1.1\r\nHost: " + serverName + "\r\nUser-Agent: " + userAgent +
                              "\r\nCookie: padding=" + std::string(30 + utils::RandomBelow(32), '0') +
                              "\r\nAccept-Encoding: gzip\r\n\r\n";
  (void)conn->SetDeadline(Clock::now() + std::chrono::seconds(5));
  // The five-second deadline covers both the write and the read. Finish waits for this visit, so
  // without it a silent site would hold up the dial's error.
  if (co_await conn->Write(std::as_bytes(std::span(request)))) {
    std::array<std::byte, 4096> buf{};
    (void)co_await conn->Read(buf);
  }
  (void)conn->Close();
}

// The visit a client pays when it reached a genuine site: HTTP/2 when negotiated, else HTTP/1.1.
netio::Task<void> HTTPFallback(std::shared_ptr<tls::Conn> conn, std::string serverName, tlsclient::Profile profile) {
  if (conn->State().negotiated_protocol == "h2") {
    // The HTTP/2 visit runs on and closes the connection by itself.
    auto executor = co_await boost::asio::this_coro::executor;
    // Detached, so the dial can report its failure without waiting for the visit to end.
    boost::asio::co_spawn(executor, tlsclient::realityClientFallback(conn, serverName, profile), boost::asio::detached);
    co_return;
  }
  co_await HTTP11Fallback(conn, serverName, profile.Client);
}

netio::Task<Result<netio::ConnPtr>> Finish(Result<std::shared_ptr<tls::Conn>> conn, const Verifier& verifier,
                                           Context ctx, const ClientConfig& config,
                                           std::optional<tlsclient::Profile> profile) {
  if (!conn) {
    // Cancellation can surface as a plain connection error, so the context's own error is
    // preferred when there is one.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(conn.error());
  }
  if (verifier.authenticated && (*conn)->State().version == tls::kVersionTLS13) co_return netio::ConnPtr(*conn);
  // No visit is paid when the server did prove itself but the version is not TLS 1.3, or when
  // there is no browser profile to imitate; the connection is just closed.
  if (!verifier.authenticated && profile) {
    co_await HTTPFallback(*conn, config.ServerName, *profile);
  } else {
    (void)(*conn)->Close();
  }
  co_return Fail(Error("tls: jls authentication failed"));
}

netio::Task<Result<netio::ConnPtr>> UTLSClient(Context ctx, netio::ConnPtr conn, const ClientConfig& config,
                                               tlsclient::Profile profile) {
  auto uconn = tlsclient::UClient(conn, BaseConfig(config), profile);
  if (auto r = uconn->BuildHandshakeState(); !r) co_return Fail(r.error());
  auto* state = uconn->HandshakeState();
  // Without a configured list the profile's own ALPN stays, so the hello keeps the browser's
  // shape.
  if (config.ALPN) {
    if (auto r = OverrideALPN(*state, *config.ALPN); !r) co_return Fail(r.error());
  }
  const auto* sv = tls::FindExtension(state->hello.extensions, tlsclient::ext::kSupportedVersions);
  auto versions = sv ? tls::DecodeSupportedVersions(sv->data) : Result<std::vector<uint16_t>>(std::vector<uint16_t>{});
  // A hello without the extension counts as an empty list and is refused here, as is one whose
  // list does not decode.
  if (!versions || std::find(versions->begin(), versions->end(), tls::kVersionTLS13) == versions->end()) {
    co_return Fail(Error("jls: uTLS fingerprint does not support TLS 1.3"));
  }
  auto auth = AuthData(state->raw, kClientHelloType);
  if (!auth) co_return Fail(auth.error());
  auto proven = ProveClientHello(config.user, state->hello);
  if (!proven) co_return Fail(proven.error());
  // Builds the message again so that the raw bytes carry the proof that was just written into the
  // random.
  if (auto r = uconn->BuildHandshakeState(); !r) co_return Fail(r.error());
  // The random must be all that changed, or the proof would not cover what is sent.
  auto sent = AuthData(state->raw, kClientHelloType);
  if (!sent || *sent != *auth || *proven != *auth) co_return Fail(Error("jls: invalid uTLS hello"));

  // Shared, because the hook is moved into the handshake while Finish still has to read the flag
  // afterwards.
  auto verifier = std::make_shared<Verifier>(Verifier{config.user, config.ServerName, state->raw, false});
  tls::ClientHooks hooks;
  hooks.verify_certificate = [verifier](ca::PeerChain chain, const tls::ConnectionState& s) {
    return (*verifier)(chain, s);
  };
  auto result = co_await uconn->Handshake(ctx, std::move(hooks));
  co_return co_await Finish(std::move(result), *verifier, ctx, config, profile);
}

netio::Task<Result<netio::ConnPtr>> LibraryClient(Context ctx, netio::ConnPtr conn, const ClientConfig& config) {
  auto tlsConfig = BaseConfig(config);
  auto plan = tls::StandardClientHello(*tlsConfig, tls::HelloOptions{.tls12 = false});
  if (!plan) co_return Fail(plan.error());
  auto proven = ProveClientHello(config.user, plan->hello);
  if (!proven) co_return Fail(proven.error());
  // Marshalled after the proof is in place, so that the Verifier compares against the bytes with
  // the final random.
  auto message = tls::MarshalClientHello(plan->hello);
  if (!message) co_return Fail(message.error());
  auto verifier = std::make_shared<Verifier>(Verifier{config.user, config.ServerName, *message, false});
  tls::ClientHooks hooks;
  hooks.verify_certificate = [verifier](ca::PeerChain chain, const tls::ConnectionState& s) {
    return (*verifier)(chain, s);
  };
  // Cancelling the context closes the connection, which makes a pending handshake fail. The guard
  // is released right after the handshake, so that a later cancellation does not close a
  // connection already handed out.
  const AfterFuncGuard stop(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto result = co_await tls::Client(conn, tlsConfig, std::move(*plan), std::move(hooks));
  stop();
  co_return co_await Finish(std::move(result), *verifier, ctx, config, std::nullopt);
}

}  // namespace

Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn) {
  ClientConfig c;
  c.ServerName = std::move(serverName);
  c.user = User{std::move(username), std::move(password)};
  if (auto r = CheckFields(c.ServerName, c.user); !r) return Fail(r.error());
  c.ALPN = std::move(alpn);
  return c;
}

Result<void> OverrideALPN(tlsclient::HelloState& state, const std::vector<std::string>& alpn) {
  const bool h2 = std::find(alpn.begin(), alpn.end(), "h2") != alpn.end();
  bool seen = false;
  tls::Extensions out;
  // The extensions are moved out one by one, so after an error the state is no longer complete and
  // must be discarded. For example, {"http/1.1"} rewrites the ALPN body and removes both
  // application-settings types, while an empty list removes all three.
  for (auto& e : state.hello.extensions) {
    if (e.type == tlsclient::ext::kALPN) {
      seen = true;
      if (alpn.empty()) continue;
      auto body = tls::EncodeALPN(alpn);
      if (!body) return Fail(body.error());
      e.data = std::move(*body);
    } else if (!h2 &&
               (e.type == tlsclient::ext::kApplicationSettings || e.type == tlsclient::ext::kApplicationSettingsNew)) {
      continue;
    }
    out.push_back(std::move(e));
  }
  if (!seen && !alpn.empty()) {
    auto body = tls::EncodeALPN(alpn);
    if (!body) return Fail(body.error());
    out.push_back(tls::Extension{tlsclient::ext::kALPN, std::move(*body)});
  }
  state.hello.extensions = std::move(out);
  return tlsclient::Rebuild(state);
}

netio::Task<Result<netio::ConnPtr>> NewClient(Context ctx, netio::ConnPtr conn, const ClientConfig* config) {
  if (config == nullptr) co_return Fail(Error("jls: nil client config"));
  if (auto r = CheckFields(config->ServerName, config->user); !r) co_return Fail(r.error());
  auto [profile, found] = tlsclient::GetFingerprint(config->ClientFingerprint);
  // A fingerprint that is unknown or has no layout is not an error; the engine's own hello is used
  // instead.
  if (found && tlsclient::LayoutOf(profile)) {
    co_return co_await UTLSClient(std::move(ctx), std::move(conn), *config, std::move(profile));
  }
  co_return co_await LibraryClient(std::move(ctx), std::move(conn), *config);
}

}  // namespace zelk::jls
