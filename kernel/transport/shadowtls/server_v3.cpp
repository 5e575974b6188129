/*
 * Serves one version 3 connection on the server. The client's first frame yields the server name
 * and the user check, and both decide which handshake server is dialed. A hello that fails the
 * check is relayed to that server from its first byte; one that passes has its server hello
 * exchanged, and the random in it feeds the HMAC chains. Two copiers then relay the handshake
 * until the client's tag matches, and the payload found there becomes the first data of the
 * connection handed back. The chains must be set up before the copiers start, and both copiers
 * must have ended before the data connection is built.
 */
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/cached.h"
#include "kernel/common/utils/hex.h"
#include "kernel/transport/shadowtls/server_steps.h"
#include "kernel/transport/shadowtls/task_results.h"
#include "kernel/transport/shadowtls/v3_conn.h"
#include "kernel/transport/shadowtls/v3_copy.h"

namespace zelk::shadowtls {
namespace {

constexpr int kTaskC = 0;  // client to handshake server, until the client's tag matches
constexpr int kTaskD = 1;  // handshake server to client, marked
constexpr uint16_t kWildcardPort = 443;

// An exact entry for the name wins over the wildcard setting. Under kWildcardSNIAuthed,
// "a.example" becomes a.example:443 for a verified client and config.handshake for any other. The
// wildcard target still goes through the default server's DialContext, so custom dialing applies
// to it too.
HandshakeConfig selectV3Handshake(const ServerConfig& config, const std::string& name, bool authenticated) {
  if (auto it = config.handshakeForServerName.find(name); it != config.handshakeForServerName.end()) return it->second;
  if (config.wildcardSNI == kWildcardSNIAll || (config.wildcardSNI == kWildcardSNIAuthed && authenticated)) {
    return HandshakeConfig{netio::JoinHostPort(name, kWildcardPort), config.handshake.DialContext};
  }
  return config.handshake;
}

netio::Task<Result<Served>> relayFallback(Context ctx, netio::ConnPtr conn, Bytes frame, HandshakeConfig handshake) {
  // The frame has already been consumed from conn, so it is put back in front below; otherwise the
  // fallback server would see a stream that lacks its ClientHello.
  auto dialed = co_await handshake.dial(ctx);
  if (!dialed) co_return Failf("shadow-tls: dial fallback server: {}", dialed.error());
  co_return co_await RelayToFallback(std::move(ctx), net::NewCachedConn(conn, std::as_bytes(std::span(frame))),
                                     std::move(*dialed));
}

netio::Task<Result<Bytes>> relayV3Handshake(netio::ConnPtr client, netio::ConnPtr handshake, std::string password,
                                            Bytes serverRandom, std::shared_ptr<Hmac> handshakeChain,
                                            std::shared_ptr<Hmac> clientChain, std::function<void()> reset) {
  // Shared ownership is required here: each task's completion handler holds a reference through
  // shared_from_this.
  auto results = std::make_shared<TaskResults>();
  auto ex = co_await boost::asio::this_coro::executor;
  results->Start(ex, kTaskC, copyByFrameUntilHMACMatches(client, handshake, clientChain, std::move(reset)));
  results->Start(ex, kTaskD,
                 AsTaskResult(copyByFrameWithModification(handshake, client, std::move(password),
                                                          std::move(serverRandom), std::move(handshakeChain))));
  auto first = co_await results->Next();
  (void)handshake->Close();
  // The client's tag matched. The second result is awaited before returning, so the marking copier
  // can no longer write to the client once the data phase starts; how it ended does not matter.
  if (first.task == kTaskC && first.result) {
    (void)co_await results->Next();
    co_return std::move(first.result);
  }
  (void)client->SetDeadline(Clock::now());
  auto second = co_await results->Next();
  // A failure of the first task takes precedence over whatever the second one returned. Past this
  // line the first was kTaskD with a clean end, so the answer is the client copier's.
  if (!first.result) co_return Fail(first.result.error());
  co_return std::move(second.result);
}

}  // namespace

netio::Task<Result<Served>> serverV3(Context ctx, netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config) {
  auto frame = co_await readFrame(conn);
  if (!frame) co_return Failf("shadow-tls: read client handshake: {}", frame.error());
  auto name = extractServerName(*frame);
  if (!name) co_return Failf("shadow-tls: extract server name: {}", name.error());
  auto user = verifyClientHello(*frame, config->users);
  // Selected before the check is acted on, because the fallback relay and the authenticated path
  // both dial this choice.
  HandshakeConfig selected = selectV3Handshake(*config, *name, user.has_value());
  if (!user) {
    log::Warnln("[ShadowTLS] client hello verify failed: {}", user.error());
    co_return co_await relayFallback(std::move(ctx), conn, std::move(*frame), std::move(selected));
  }
  log::Debugln("[ShadowTLS] client hello verify success");
  auto dialed = co_await selected.dial(ctx);
  if (!dialed) co_return Failf("shadow-tls: dial handshake server: {}", dialed.error());
  netio::ConnPtr handshake = std::move(*dialed);
  CloseOnExit closeHandshake{handshake};

  if (auto w = co_await WriteFrame(handshake, *frame); !w)
    co_return Failf("shadow-tls: write client handshake: {}", w.error());
  auto serverHello = co_await readFrame(handshake);
  if (!serverHello) co_return Failf("shadow-tls: read server handshake: {}", serverHello.error());
  if (auto w = co_await WriteFrame(conn, *serverHello); !w)
    co_return Failf("shadow-tls: write server handshake: {}", w.error());
  // The frame was forwarded to the client before this test, so both relays below start with
  // nothing to replay in either direction.
  if (!IsServerHello(*serverHello)) {
    log::Warnln("[ShadowTLS] server random extract failed, will copy bidirectional");
    co_return co_await RelayToFallback(std::move(ctx), conn, handshake);
  }
  // No length is tested here, so the slice must stay behind the IsServerHello check.
  Bytes serverRandom(serverHello->begin() + kRandomOffset, serverHello->begin() + kRandomOffset + kRandomLen);
  if (config->strictMode && !isServerHelloSupportTLS13(*serverHello)) {
    log::Warnln("[ShadowTLS] TLS 1.3 is not supported, will copy bidirectional");
    co_return co_await RelayToFallback(std::move(ctx), conn, handshake);
  }
  // The level is tested first so that the hex text is built only when it will be logged.
  if (log::Level() == log::LogLevel::Debug) {
    log::Debugln("[ShadowTLS] client authenticated, server random extracted: {}", utils::EncodeHex(serverRandom));
  }
  const std::string& password = (*user)->Password;
  // The chains share one key and differ in what they take in: handshakeChain the random alone,
  // serverChain the random with kServerLabel, clientChain the random with kClientLabel once reset
  // runs.
  auto handshakeChain = std::make_shared<Hmac>(password);
  handshakeChain->Write(serverRandom);
  auto serverChain = std::make_shared<Hmac>(password);
  hmacReset(*serverChain, serverRandom, kServerLabel);
  auto clientChain = std::make_shared<Hmac>(password);
  // Captures the chain by shared pointer and the random by copy, so the callback stays valid
  // inside the separately spawned copier.
  auto reset = [clientChain, serverRandom] { hmacReset(*clientChain, serverRandom, kClientLabel); };

  auto first = co_await relayV3Handshake(conn, handshake, password, serverRandom, handshakeChain, clientChain, reset);
  if (!first) co_return Failf("shadow-tls: relay handshake: {}", first.error());
  log::Debugln("[ShadowTLS] handshake relay finished");
  // clientChain is the object the copier has been using, so its state carries over into the data
  // phase; a fresh chain would not.
  netio::ConnPtr data = std::make_shared<verifiedConn>(conn, std::move(serverChain), std::move(clientChain), nullptr);
  if (!first->empty()) data = net::NewCachedConn(data, std::as_bytes(std::span(*first)));
  co_return Served{std::move(data), (*user)->Name};
}

}  // namespace zelk::shadowtls
