/*
 * Turns a connection into a ShadowTLS client stream. NewShadowTLS builds the TLS settings from the
 * option, MakeTLSHandshake binds them into a callable, and Client::DialContextConn runs that
 * callable and picks the stream for the version. Versions 2 and 3 hand the TLS client a wrapper
 * around the connection, then build the final stream on the bare connection with what the wrapper
 * gathered. The version therefore has to be the same in the callable and in the Client, since it
 * shapes both the hello and what follows.
 */
#include "kernel/transport/shadowtls/client.h"

#include "kernel/common/log/log.h"
#include "kernel/common/net/cached.h"
#include "kernel/common/utils/hex.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/shadowtls/v2_conn.h"
#include "kernel/transport/shadowtls/v3_conn.h"

namespace zelk::shadowtls {
namespace {

// What the TLS client read from the transport beyond its handshake stays in front of the
// stream that follows it.
netio::ConnPtr KeepUnread(netio::ConnPtr conn, tls::Conn& finished) {
  size_t n = finished.RawInputLen();
  if (n == 0) return conn;
  std::vector<std::byte> unread(n);
  // Shrinks the buffer to the count really taken, so no zero filler ends up in front of the
  // stream.
  unread.resize(finished.TakeRawInput(unread));
  return net::NewCachedConn(std::move(conn), unread);
}

// A ClientHello that offers TLS 1.2 alone: no supported_versions, key shares or TLS 1.3 suites.
void LimitToTLS12(tls::ClientHelloPlan& plan) {
  std::erase_if(plan.hello.extensions, [](const tls::Extension& e) {
    return e.type == tls::kExtSupportedVersions || e.type == tls::kExtKeyShare ||
           e.type == tls::kExtPskKeyExchangeModes;
  });
  std::erase_if(plan.hello.cipher_suites, [](uint16_t id) {
    // Suites that the lookup does not know give null and stay in the list; only those known to be
    // TLS 1.3 go.
    const tls::SuiteInfo* suite = tls::LookupSuite(id);
    return suite && suite->tls13;
  });
  // The plan holds the key shares apart from the extension list, so removing the extension alone
  // would leave them behind.
  plan.shares.clear();
}

// Performs the handshake with the standard hello instead of a browser's. The generator may be
// empty; it becomes the plan's session-ID step.
netio::Task<Result<std::shared_ptr<tls::Conn>>> PlainHandshake(Context ctx, netio::ConnPtr conn,
                                                               std::shared_ptr<const ca::TLSConfig> config,
                                                               bool tls12Only, TLSSessionIDGeneratorFunc generator) {
  auto plan = tls::StandardClientHello(*config);
  if (!plan) co_return Fail(plan.error());
  if (tls12Only) LimitToTLS12(*plan);
  plan->seal_session_id = std::move(generator);
  // If the context ends during the handshake, the connection is closed, which makes the pending
  // read or write fail. The callback owns a reference of its own to the connection.
  const AfterFuncGuard stop(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto result = co_await tls::Client(conn, std::move(config), std::move(*plan));
  // Disarmed before the result is looked at: once the connection is handed on, a later end of the
  // context must not close it.
  stop();
  if (!result) {
    // After a cancellation the handshake error is just the result of the closed connection, so the
    // context's error is reported in its place.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(result.error());
  }
  co_return result;
}

// Chooses the hello. The parameters are taken by value because they have to live in the coroutine
// frame across the suspensions.
netio::Task<Result<std::shared_ptr<tls::Conn>>> Handshake(std::shared_ptr<const ca::TLSConfig> config, int version,
                                                          std::string clientFingerprint, Context ctx,
                                                          netio::ConnPtr conn, TLSSessionIDGeneratorFunc generator) {
  auto uconfig = tlsclient::UConfig(*config);
  // Version 1 relays the handshake record by record and needs a TLS 1.2 one.
  if (version == 1) co_return co_await PlainHandshake(ctx, conn, uconfig, true, std::move(generator));
  auto [profile, found] = tlsclient::GetFingerprint(clientFingerprint);
  // With no matching browser profile the standard hello is used, here without the TLS 1.2 limit.
  if (!found) co_return co_await PlainHandshake(ctx, conn, uconfig, false, std::move(generator));
  auto uconn = tlsclient::UClient(conn, uconfig, std::move(profile));
  // The list must be exactly this one entry; {"h2", "http/1.1"} does not match and keeps the
  // profile's own hello.
  if (config->NextProtos == std::vector<std::string>{"http/1.1"}) {
    if (auto r = tlsclient::BuildWebsocketHandshakeState(*uconn); !r) co_return Fail(r.error());
  }
  // Both adjustments work on the hello state, so they have to come before the Handshake call that
  // sends it.
  if (version == 2) {
    if (auto r = tlsclient::BuildRemovedX25519MLKEM768HandshakeState(*uconn); !r) co_return Fail(r.error());
  }
  co_return co_await uconn->Handshake(std::move(ctx), {}, std::move(generator));
}

}  // namespace

Result<void> checkVersion(int version) {
  if (version < 1 || version > 3) return Failf("shadow-tls: unknown protocol version: {}", version);
  return {};
}

Result<Config> NewConfig(std::string password, int version) {
  // Must precede the check, which would refuse 0.
  if (version == 0) version = 2;
  if (auto r = checkVersion(version); !r) return Fail(r.error());
  return Config{std::move(password), version};
}

// Unlike NewConfig this has no default: version 0 is an error here.
Result<Client> NewClient(int version, std::string password, bool strictMode, TLSHandshakeFunc tlsHandshake) {
  if (auto r = checkVersion(version); !r) return Fail(r.error());
  return Client(version, std::move(password), strictMode, std::move(tlsHandshake));
}

// The handshake callable gets the bare connection in version 1 and a wrapper in versions 2 and 3.
// On failure the connection stays open and remains the caller's to close.
netio::Task<Result<netio::ConnPtr>> Client::DialContextConn(Context ctx, netio::ConnPtr conn) const {
  // Calling an empty std::function would throw, so a missing handshake is reported as an error
  // first.
  if (!conn || !tls_handshake_) co_return Fail(Error("shadow-tls: connection and TLS handshake are required"));
  if (version_ == 1) {
    auto finished = co_await tls_handshake_(ctx, conn, {});
    if (!finished) co_return Fail(finished.error());
    log::Debugln("[ShadowTLS] client handshake finished");
    co_return KeepUnread(conn, **finished);
  }
  if (version_ == 2) {
    // The layers are connection, hashConn, transport, TLS client: what the handshake reads passes
    // through hashConn, whose sum is needed afterwards.
    auto hashConn = std::make_shared<hashReadConn>(conn, password_);
    auto transport = std::make_shared<sessionTransport>(hashConn);
    auto finished = co_await tls_handshake_(ctx, transport, {});
    if (!finished) co_return Fail(finished.error());
    log::Debugln("[ShadowTLS] client handshake finished");
    // Has to run while finished still owns the TLS connection, as it is moved away two statements
    // below. It wraps the bare connection, so data reads no longer go through hashConn.
    auto data = KeepUnread(conn, **finished);
    transport->Detach();
    // Takes over the finished TLS connection and the transport, which keeps both alive as long as
    // the returned stream.
    auto late = std::make_unique<sessionRecords>(std::move(*finished), std::move(transport));
    co_return netio::ConnPtr(std::make_shared<clientConn>(std::move(data), hashConn->Sum(), std::move(late)));
  }
  auto wrapper = std::make_shared<streamWrapper>(conn, password_);
  auto finished = co_await tls_handshake_(ctx, wrapper, generateSessionID(password_));
  if (!finished) co_return Fail(finished.error());
  log::Debugln("[ShadowTLS] handshake success");
  auto auth = wrapper->Authorized();
  // Comes before the authorization check, so in strict mode a TLS 1.2 handshake gets this message
  // whether or not the server proved itself.
  if (strict_mode_ && !auth.isTLS13) co_return Fail(Error("shadow-tls: TLS 1.3 is not supported"));
  if (!auth.authorized) co_return Fail(Error("shadow-tls: traffic hijacked"));
  // Spares the hex encoding when debug output is off.
  if (log::Level() == log::LogLevel::Debug) {
    log::Debugln("[ShadowTLS] authorized, server random extracted: {}", utils::EncodeHex(auth.serverRandom));
  }
  // Two running HMACs over the same password and server random. The differing labels separate the
  // directions, so a tag made for one does not verify in the other.
  auto hmacAdd = std::make_shared<Hmac>(password_);
  hmacReset(*hmacAdd, auth.serverRandom, kClientLabel);
  auto hmacVerify = std::make_shared<Hmac>(password_);
  hmacReset(*hmacVerify, auth.serverRandom, kServerLabel);
  // Records the TLS client read past its handshake were the handshake server's, which the
  // handshake chain has taken in already: they are dropped like the later ones.
  co_return netio::ConnPtr(
      std::make_shared<verifiedConn>(conn, std::move(hmacAdd), std::move(hmacVerify), std::move(auth.readHMAC)));
}

TLSHandshakeFunc MakeTLSHandshake(std::shared_ptr<const ca::TLSConfig> config, int version,
                                  std::string clientFingerprint) {
  // The callable can be invoked repeatedly: each call copies the captured config and fingerprint
  // and moves only its own arguments.
  return [config = std::move(config), version, clientFingerprint = std::move(clientFingerprint)](
             Context ctx, netio::ConnPtr conn, TLSSessionIDGeneratorFunc generator) {
    return Handshake(config, version, clientFingerprint, std::move(ctx), std::move(conn), std::move(generator));
  };
}

netio::Task<Result<netio::ConnPtr>> NewShadowTLS(Context ctx, netio::ConnPtr conn, const ShadowTLSOption* option) {
  if (!option) co_return Fail(Error("shadow-tls: nil client option"));
  // Checked before the TLS settings are built, so a bad version is reported ahead of any
  // certificate problem. An explicit 0 is refused here.
  if (auto r = checkVersion(option->Version); !r) co_return Fail(r.error());
  auto settings = std::make_shared<ca::TLSConfig>();
  settings->NextProtos = option->ALPN;
  settings->InsecureSkipVerify = option->SkipCertVerify;
  settings->ServerName = option->Host;
  auto config = ca::GetTLSConfig(ca::Option{.TLSConfig = settings,
                                            .Fingerprint = option->Fingerprint,
                                            .NameCertVerify = option->NameCertVerify,
                                            .ZeroTrust = false,
                                            .Certificate = option->Certificate,
                                            .PrivateKey = option->PrivateKey});
  if (!config) co_return Fail(config.error());
  auto handshake = MakeTLSHandshake(std::move(*config), option->Version, option->ClientFingerprint);
  // Strict mode is off on this path, so version 3 also accepts a handshake server that settles on
  // TLS 1.2.
  auto client = NewClient(option->Version, option->Password, false, std::move(handshake));
  if (!client) co_return Fail(client.error());
  // Awaited here instead of returning the task, because client is a local that the member
  // coroutine uses until it finishes.
  co_return co_await client->DialContextConn(std::move(ctx), std::move(conn));
}

}  // namespace zelk::shadowtls
