/*
 * Decides for each accepted connection whether it becomes a TLS session or is passed on to the
 * configured destination. Server reads the first hello through a recorder and asks ProvingUser for
 * a match; a match leads to a handshake and a ServerConn, which UserFromConn can later find again.
 * Without a match, or when the handshake fails before anything was written, RelayFallback replays
 * the recorded bytes to the destination. NewServerConfig builds the settings once, and connections
 * share them read-only.
 */
#include "kernel/transport/jls/server.h"

#include "kernel/common/net/cached.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/net/upstream.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/ca/certificate.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/transport/jls/rate_limit.h"
#include "kernel/transport/jls/recorder.h"

namespace zelk::jls {
namespace {

// An authenticated connection: the TLS connection, with the user it proved.
class ServerConn final : public netio::Conn {
 public:
  ServerConn(std::shared_ptr<tls::Conn> conn, std::string user) : conn_(std::move(conn)), user_(std::move(user)) {}
  const std::string& Username() const { return user_; }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // Exposing the TLS connection lets code that walks wrappers continue below this one.
  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<tls::Conn> conn_;
  std::string user_;
};

// Ends in an error even after a clean relay, because the connection has been used up and the
// caller has nothing left to serve.
netio::Task<Result<netio::ConnPtr>> RelayFallback(Context ctx, netio::ConnPtr conn, std::vector<std::byte> recorded,
                                                  std::shared_ptr<const ServerConfig> config) {
  auto dest = co_await config->DialContext(ctx, "tcp", config->Dest);
  if (!dest) co_return Fail(dest.error());
  // The recorded bytes go in front of the live connection, so the destination receives the hello
  // that Server has already consumed.
  netio::ConnPtr client = net::NewCachedConn(conn, recorded);
  // Limiting this side alone covers both directions, since the relay reads from it and writes to
  // it.
  netio::ConnPtr site = NewRateLimitedConn(*dest, config->RateLimit);
  // The relay has no context of its own, so closing both ends is what makes it finish when the
  // context ends.
  const AfterFuncGuard stop(ctx.AfterFunc([client, site] {
    (void)client->Close();
    (void)site->Close();
  }));
  co_await net::Relay(client, site);
  stop();
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return Fail(Error("jls: connection relayed to fallback"));
}

}  // namespace

// Checks the cheap inputs before generating a key pair, and returns the first problem found. The
// certificate is created here, so connections using one config share it.
Result<std::shared_ptr<const ServerConfig>> NewServerConfig(std::string serverName, std::string dest,
                                                            std::vector<User> users, uint64_t rateLimit,
                                                            DialContextFunc dialContext,
                                                            std::optional<std::vector<std::string>> alpn) {
  if (dest.empty()) return Fail(Error("jls: dest is required"));
  auto split = netio::SplitHostPort(dest);
  if (!split) return Failf("jls: invalid dest address: address {}: missing port in address", dest);
  if (users.empty()) return Fail(Error("jls: at least one user is required"));
  for (const auto& u : users) {
    if (u.Username.empty()) return Fail(Error("jls: username is required"));
    if (u.Password.empty()) return Fail(Error("jls: password is required"));
  }
  if (!dialContext) return Fail(Error("jls: dial context is required"));
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Failf("jls: generate TLS certificate: {}", pair.error());
  auto cert = ca::X509KeyPair(pair->CertPEM, pair->KeyPEM);
  if (!cert) return Failf("jls: parse TLS certificate: {}", cert.error());
  auto tlsConfig = std::make_shared<tls::ServerConfig>();
  tlsConfig->certificate = std::move(*cert);
  tlsConfig->alpn = alpn ? *alpn : std::vector<std::string>{"h2", "http/1.1"};
  auto config = std::make_shared<ServerConfig>();
  config->TLSConfig.tls = std::move(tlsConfig);
  config->TLSConfig.users = std::move(users);
  // For a dest of "example.com:443" and no server name, the name becomes "example.com".
  config->TLSConfig.serverName = serverName.empty() ? split->first : std::move(serverName);
  config->Dest = std::move(dest);
  config->RateLimit = rateLimit;
  config->DialContext = std::move(dialContext);
  return std::shared_ptr<const ServerConfig>(std::move(config));
}

netio::Task<Result<netio::ConnPtr>> Server(Context ctx, netio::ConnPtr conn,
                                           std::shared_ptr<const ServerConfig> config) {
  if (!config) co_return Fail(Error("jls: nil server config"));
  auto recorder = std::make_shared<HandshakeRecorderConn>(conn);
  // Closing the raw connection unblocks a hello read or handshake that is still in progress when
  // the context ends.
  const AfterFuncGuard stop(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto first = co_await tls::ReadClientHello(*recorder);
  const auto& users = config->TLSConfig.users;
  // A hello that could not be read is treated like one that proves nobody: user stays empty and
  // the fallback path follows.
  std::optional<size_t> user = first ? ProvingUser(users, first->message) : std::nullopt;
  Result<std::shared_ptr<tls::Conn>> handshake = Fail(Error("jls: client not authenticated"));
  if (user) {
    // The hook below belongs to one user, so it is set on a copy; the shared config must not
    // change while other connections use it.
    auto tlsConfig = std::make_shared<tls::ServerConfig>(*config->TLSConfig.tls);
    tlsConfig->edit_server_hello = [proven = users[*user]](const tls::ClientHello&, tls::ByteView, tls::ServerHello& sh,
                                                           const EVP_MD*) { return ProveServerHello(proven, sh); };
    // The hello was already taken off the wire, so it is handed over. Running over the recorder
    // keeps later handshake reads recorded and shows whether anything was sent.
    handshake = co_await tls::Server(recorder, std::move(tlsConfig), std::move(*first));
  }
  // Unhooks the context before the outcome is handled: an authenticated connection must not be
  // closed by it later, and the relay registers its own callback.
  stop();
  auto recorded = recorder->Stop();
  if (!handshake) {
    if (auto err = ctx.Err()) co_return Fail(*err);
    // Once handshake bytes have reached the client, the destination can no longer answer in their
    // place, so the error is returned without a relay.
    if (recorder->Wrote()) co_return Fail(handshake.error());
    // The relay gets the raw connection plus the recording, not the recorder, whose work is done.
    co_return co_await RelayFallback(std::move(ctx), std::move(conn), std::move(recorded), std::move(config));
  }
  co_return netio::ConnPtr(std::make_shared<ServerConn>(std::move(*handshake), users[*user].Username));
}

// The flag tells a missing user from a found one; a connection that did not come from the
// authenticated path gives an empty name and false.
std::pair<std::string, bool> UserFromConn(const netio::ConnPtr& conn) {
  auto found = net::FindUpstream<ServerConn>(conn);
  if (!found || found->Username().empty()) return {"", false};
  return {found->Username(), true};
}

}  // namespace zelk::jls
