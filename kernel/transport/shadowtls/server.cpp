/*
 * Takes an accepted connection through the ShadowTLS server side. NewServerConfig checks the
 * settings up front; Server then picks the routine for the configured version and, when that names
 * a user, wraps the returned stream so that UserFromConn can find the name later. Version 1 is
 * carried out here: it dials the handshake server and runs one copier per direction, whose results
 * meet in a TaskResults queue. The functions at the end are building blocks for relays: they adapt
 * copier results, pass on the end of a direction and filter the errors.
 */
#include "kernel/transport/shadowtls/server.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/net/upstream.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/netio/copy.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/shadowtls/client.h"
#include "kernel/transport/shadowtls/server_steps.h"
#include "kernel/transport/shadowtls/task_results.h"
#include "kernel/transport/shadowtls/v1_copy.h"

namespace zelk::shadowtls {
namespace {

// The stream a version routine returned, with the user it authenticated.
class authenticatedConn final : public net::WrappedConn {
 public:
  authenticatedConn(netio::ConnPtr conn, std::string user) : WrappedConn(std::move(conn)), user_(std::move(user)) {}
  const std::string& UserName() const { return user_; }

  // All four calls go straight to conn_, including the buffer variants, so the wrapper adds a name
  // and no work on the data.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  // Bytes pass unchanged both ways, so bypassing this wrapper for reads or writes skips no
  // processing.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::string user_;
};

// Both version 1 copiers; the first failure stops the other one.
netio::Task<Result<void>> relayHandshake(netio::ConnPtr client, netio::ConnPtr handshake) {
  auto results = std::make_shared<TaskResults>();
  auto ex = co_await boost::asio::this_coro::executor;
  // Destination comes first: task 0 carries the client's records to the handshake server, task 1
  // the answers.
  results->Start(ex, 0, AsTaskResult(copyUntilHandshakeFinished(handshake, client)));
  results->Start(ex, 1, AsTaskResult(copyUntilHandshakeFinished(client, handshake)));
  auto first = co_await results->Next();
  // The other copier may be waiting in a read, and only a change to its connections wakes it. The
  // client gets an expired deadline instead of a close, since on an error the caller closes that
  // connection.
  if (!first.result) {
    (void)client->SetDeadline(Clock::now());
    (void)handshake->Close();
  }
  // Awaited even after a failure, so that no copier still uses the connections when this returns.
  auto second = co_await results->Next();
  // The first failure is the cause; the second may only be the effect of the deadline and the
  // close above.
  if (!first.result) co_return Fail(first.result.error());
  if (!second.result) co_return Fail(second.result.error());
  co_return Result<void>{};
}

}  // namespace

Error ErrConnectionRelayed() { return Error("shadow-tls: connection relayed to fallback"); }

netio::Task<Result<netio::ConnPtr>> HandshakeConfig::dial(Context ctx) const {
  // Needed although NewServerConfig checks too: version 3 with a wildcard mode may have no default
  // handshake server.
  if (Server.empty() || !DialContext) co_return Fail(Error("shadow-tls: missing handshake information"));
  co_return co_await DialContext(std::move(ctx), "tcp", Server);
}

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(
    int version, std::string password, std::vector<User> users, HandshakeConfig handshake,
    std::map<std::string, HandshakeConfig> handshakeForServerName, bool strictMode, WildcardSNI wildcardSNI) {
  if (auto r = checkVersion(version); !r) return Fail(r.error());
  if (version == 3 && users.empty()) return Fail(Error("shadow-tls: at least one user is required"));
  if (wildcardSNI > kWildcardSNIAll) return Fail(Error("shadow-tls: invalid wildcard SNI mode"));
  bool complete = !handshake.Server.empty() && handshake.DialContext;
  // Only version 3 with wildcard SNI on may leave out the default, since the client's server name
  // can then supply the destination. Version 2 with kWildcardSNIAll and an empty Server still
  // fails.
  if (!complete && !(version == 3 && wildcardSNI != kWildcardSNIOff)) {
    return Fail(Error("shadow-tls: missing default handshake information"));
  }
  for (const auto& [name, entry] : handshakeForServerName) {
    // Each entry must be complete by itself; nothing is filled in from the default handshake.
    if (name.empty() || entry.Server.empty() || !entry.DialContext) {
      return Failf("shadow-tls: invalid handshake for server name {}", utils::Quote(name));
    }
  }
  auto config = std::make_shared<ServerConfig>();
  config->version = version;
  config->password = std::move(password);
  config->users = std::move(users);
  config->handshake = std::move(handshake);
  config->handshakeForServerName = std::move(handshakeForServerName);
  config->strictMode = strictMode;
  config->wildcardSNI = wildcardSNI;
  // Handed out as const, so connections can share one config without any of them changing it
  // through this pointer.
  return std::shared_ptr<const ServerConfig>(std::move(config));
}

netio::Task<Result<netio::ConnPtr>> Server(Context ctx, netio::ConnPtr conn,
                                           std::shared_ptr<const ServerConfig> config) {
  if (!conn || !config) co_return Fail(Error("shadow-tls: nil connection or server config"));
  // This empty error never gets out: every branch of the switch, default included, assigns served.
  Result<Served> served = Fail(Error(""));
  switch (config->version) {
    case 1:
      served = co_await serverV1(std::move(ctx), std::move(conn), std::move(config));
      break;
    case 2:
      served = co_await serverV2(std::move(ctx), std::move(conn), std::move(config));
      break;
    case 3:
      served = co_await serverV3(std::move(ctx), std::move(conn), std::move(config));
      break;
    default:
      // ServerConfig is a plain struct that can be filled in without NewServerConfig, so an
      // unknown version has to be handled here as well.
      served = Fail(checkVersion(config->version).error());
      break;
  }
  if (!served) co_return Fail(served.error());
  // Versions 1 and 2 name no user and return their stream unwrapped; UserFromConn then has no
  // authenticatedConn of this call to find.
  if (served->user.empty()) co_return std::move(served->conn);
  co_return netio::ConnPtr(std::make_shared<authenticatedConn>(std::move(served->conn), std::move(served->user)));
}

std::pair<std::string, bool> UserFromConn(const netio::ConnPtr& conn) {
  auto found = net::FindUpstream<authenticatedConn>(conn);
  if (!found) return {"", false};
  return {found->UserName(), true};
}

netio::Task<Result<Served>> serverV1(Context ctx, netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config) {
  auto handshake = co_await config->handshake.dial(ctx);
  if (!handshake) co_return Failf("shadow-tls: dial handshake server: {}", handshake.error());
  // Closes the handshake server's connection on success too, as its part ends with the handshake.
  // The client's connection is left open for the result or for the caller.
  CloseOnExit closeHandshake{*handshake};
  if (auto r = co_await relayHandshake(conn, *handshake); !r)
    co_return Failf("shadow-tls: relay handshake: {}", r.error());
  log::Debugln("[ShadowTLS] handshake finished");
  // The copiers stop right behind the Finished without reading further, so the next byte read from
  // conn already belongs to the inner protocol and no wrapper is needed.
  co_return Served{conn, ""};
}

netio::Task<Result<Bytes>> AsTaskResult(netio::Task<Result<void>> work) {
  auto r = co_await std::move(work);
  if (!r) co_return Fail(r.error());
  // Empty bytes only mean success, since the queue carries Result<Bytes> for each task.
  co_return Bytes{};
}

netio::Task<Result<Bytes>> CopyAll(netio::ConnPtr dst, netio::ConnPtr src) {
  auto r = co_await netio::Copy(std::move(dst), std::move(src));
  if (!r) co_return Fail(r.error());
  co_return Bytes{};
}

netio::Task<Result<Served>> RelayToFallback(Context ctx, netio::ConnPtr client, netio::ConnPtr handshake) {
  // Closing both connections is what makes a silent relay return when the context ends. The
  // callback holds its own references, so they exist for as long as it may run.
  const AfterFuncGuard stop(ctx.AfterFunc([client, handshake] {
    (void)client->Close();
    (void)handshake->Close();
  }));
  co_await net::Relay(client, handshake);
  stop();
  // The relay returns both when the peers are done and when the callback closed the connections;
  // the context's error tells the two apart.
  if (auto err = ctx.Err()) co_return Fail(*err);
  // Even an orderly relay ends as an error, because there is no inner stream to hand to the
  // caller.
  co_return Fail(ErrConnectionRelayed());
}

void finishCopyDirection(const netio::ConnPtr& dst, const netio::ConnPtr& src, const Result<Bytes>& result) {
  if (!result) {
    (void)dst->Close();
    (void)src->Close();
    return;
  }
  // A clean end concerns one direction only: dst learns that no more data comes, while the
  // opposite copy can go on.
  netio::CloseWriteOrClose(dst);
}

std::optional<Error> joinCopyErrors(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errors) {
    // These are the usual ways for a relay to end and would hide a real cause. An end of stream
    // next to a reset leaves the reset alone.
    if (e.Message().empty() || e.Is(ErrorKind::kEof) || e.Is(ErrorKind::kTimeout) ||
        e.Message().find("use of closed network connection") != std::string::npos) {
      continue;
    }
    if (!text.empty()) text += '\n';
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return std::nullopt;
  // A single error is returned as it is and keeps its kind; several become one error with their
  // texts on separate lines.
  if (kept.size() == 1) return kept.front();
  return Error::Wrap(std::move(text), std::move(kept));
}

}  // namespace zelk::shadowtls
