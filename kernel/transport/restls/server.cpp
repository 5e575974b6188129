/*
 * Serves accepted connections, deciding from the first record whether the peer knows the password.
 * The site is dialed either way. An unproven peer is joined to it by a plain relay, while a proven
 * one gets two concurrent copiers that share a SiteRelayState, until the client's copier ends with
 * the client authenticated. Then the site is dropped, both copiers are waited for, and the Restls
 * stream takes over the client's connection. Every path that stays with the site ends in an error,
 * even when the relay itself went well.
 */
#include "kernel/transport/restls/server.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/cached.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/netio/addr.h"
#include "kernel/transport/jls/rate_limit.h"
#include "kernel/transport/restls/conn.h"
#include "kernel/transport/restls/keys.h"
#include "kernel/transport/restls/site_relay.h"
#include "kernel/transport/shadowtls/server_steps.h"
#include "kernel/transport/shadowtls/task_results.h"

namespace zelk::restls {
namespace {

// Task numbers given to TaskResults, by which an outcome tells which copier ended.
constexpr int kFromClient = 0;
constexpr int kFromSite = 1;

bool IsClientHelloRecord(std::span<const uint8_t> record) {
  // The strict comparison ensures that the byte after the header, the handshake message type,
  // exists before it is read.
  return record.size() > shadowtls::kHeaderLen && record[0] == shadowtls::kHandshake &&
         record[shadowtls::kHeaderLen] == shadowtls::kClientHello;
}

// Someone without the proof: the site from the first byte, at the rate limit.
netio::Task<Result<netio::ConnPtr>> RelayUnproven(Context ctx, netio::ConnPtr conn, shadowtls::Bytes hello,
                                                  netio::ConnPtr site, uint64_t rateLimit) {
  // The hello was already read from the client, so it is put back in front for the site to receive
  // it first.
  netio::ConnPtr client = net::NewCachedConn(std::move(conn), std::as_bytes(std::span(hello)));
  netio::ConnPtr limited = jls::NewRateLimitedConn(std::move(site), rateLimit);
  // Cancellation closes both ends, which is what ends a relay in progress.
  const AfterFuncGuard stop(ctx.AfterFunc([client, limited] {
    (void)client->Close();
    (void)limited->Close();
  }));
  co_await net::Relay(client, limited);
  stop();
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return Fail(ErrConnectionRelayed());
}

// After the first copier ended without a client of ours: the other direction runs to its end.
netio::Task<Result<netio::ConnPtr>> FinishRelay(Context ctx, std::shared_ptr<shadowtls::TaskResults> results,
                                                shadowtls::TaskResults::Outcome first, netio::ConnPtr conn,
                                                netio::ConnPtr site) {
  // The task number tells which way the ended copier ran, so the two connections are passed in the
  // matching order.
  auto direction = [&](const shadowtls::TaskResults::Outcome& o) {
    if (o.task == kFromClient) {
      shadowtls::finishCopyDirection(site, conn, o.result);
    } else {
      shadowtls::finishCopyDirection(conn, site, o.result);
    }
  };
  direction(first);
  // Neither connection is closed until the second copier is done, or the direction still running
  // would be cut off.
  auto second = co_await results->Next();
  direction(second);
  (void)conn->Close();
  (void)site->Close();
  if (auto err = ctx.Err()) co_return Fail(*err);
  co_return Fail(ErrConnectionRelayed());
}

}  // namespace

Error ErrConnectionRelayed() { return Error("restls: connection relayed to fallback"); }

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(std::string dest, std::string password, std::string script,
                                                            int64_t minRecordLen, uint64_t rateLimit,
                                                            DialContextFunc dialContext) {
  if (dest.empty()) return Fail(Error("restls: dest is required"));
  // Checked here so that a malformed address fails when the configuration is built, not at the
  // first connection.
  if (!netio::SplitHostPort(dest)) return Failf("restls: invalid dest address {}", dest);
  if (password.empty()) return Fail(Error("restls: password is required"));
  auto parsed = ParseScript(script);
  if (!parsed) return Fail(parsed.error());
  // The range is checked while the value is still signed; a negative one would become huge in the
  // cast to size_t below.
  if (minRecordLen < 0 || minRecordLen > static_cast<int64_t>(kMaxScriptLength)) {
    return Failf("restls: min-record-len {} is out of range (0-{})", minRecordLen, kMaxScriptLength);
  }
  if (!dialContext) return Fail(Error("restls: dial context is required"));
  auto config = std::make_shared<ServerConfig>();
  config->Dest = std::move(dest);
  config->Password = std::move(password);
  config->RecordScript = std::move(*parsed);
  config->MinRecordLen = static_cast<size_t>(minRecordLen);
  config->RateLimit = rateLimit;
  config->DialContext = std::move(dialContext);
  return std::shared_ptr<const ServerConfig>(std::move(config));
}

netio::Task<Result<netio::ConnPtr>> Server(Context ctx, netio::ConnPtr conn,
                                           std::shared_ptr<const ServerConfig> config) {
  if (!conn || !config) co_return Fail(Error("restls: nil connection or server config"));
  // Closing conn on cancellation unblocks the read of a silent client. The guard is lifted after
  // the read, and the later stages install their own.
  const AfterFuncGuard stopHello(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto hello = co_await shadowtls::readFrame(conn);
  stopHello();
  if (!hello) co_return Failf("restls: read client hello: {}", hello.error());
  // The min keeps the offset within a frame shorter than a header, which then gives an empty
  // message. message is a view into hello, so hello must outlive its uses.
  auto message = std::span<const uint8_t>(*hello).subspan(std::min(hello->size(), shadowtls::kHeaderLen));
  // The proof is checked only for a ClientHello record; anything else is unproven.
  const bool proven = IsClientHelloRecord(*hello) && ClientHelloProven(message, config->Password);
  auto dialed = co_await config->DialContext(ctx, "tcp", config->Dest);
  if (!dialed) co_return Failf("restls: dial {}: {}", config->Dest, dialed.error());
  netio::ConnPtr site = std::move(*dialed);
  if (!proven) {
    log::Debugln("[Restls] a ClientHello without the proof from {}: relayed to the site", conn->RemoteAddr().String());
    co_return co_await RelayUnproven(std::move(ctx), std::move(conn), std::move(*hello), std::move(site),
                                     config->RateLimit);
  }
  shadowtls::CloseOnExit closeSite{site};
  const AfterFuncGuard stop(ctx.AfterFunc([conn, site] {
    (void)conn->Close();
    (void)site->Close();
  }));
  // The hello has left the client's connection, so the copiers would not see it; it is forwarded
  // unchanged before they start.
  if (auto w = co_await shadowtls::WriteFrame(site, *hello); !w)
    co_return Failf("restls: write client hello: {}", w.error());

  // Both copiers work on this state, so the password, the client random and the rate limit are
  // filled in before either starts.
  auto state = std::make_shared<SiteRelayState>();
  state->password = config->Password;
  auto random = HelloRandom(message);
  state->clientRandom.assign(random.begin(), random.end());
  state->rateLimit = config->RateLimit;
  auto results = std::make_shared<shadowtls::TaskResults>();
  auto ex = co_await boost::asio::this_coro::executor;
  results->Start(ex, kFromClient, copyClientRecords(ctx, conn, site, state));
  results->Start(ex, kFromSite, copySiteRecords(ctx, site, conn, state));
  auto first = co_await results->Next();
  // The takeover needs all three: the client's copier ended first, without an error, and with the
  // client authenticated. If the site's copier ends first, for example, the connection stays a
  // relay to its end.
  if (first.task != kFromClient || !first.result || !state->Authenticated()) {
    auto relayed = co_await FinishRelay(ctx, results, std::move(first), conn, site);
    stop();
    co_return relayed;
  }
  // The site's copier ends at a record boundary once the site is gone; only then may our
  // records follow its records on the client's connection.
  (void)site->Close();
  (void)co_await results->Next();
  // Lifted before the connection is handed out, or a later cancellation would close a stream the
  // caller owns. A cancellation that came earlier is caught by the next check.
  stop();
  if (auto err = ctx.Err()) co_return Fail(*err);
  log::Debugln("[Restls] client authenticated");
  // Both copiers have ended, so nothing else uses the state and its parts can be moved out.
  // firstData carries what the client already sent into the new stream.
  auto restls = Restls::Server(conn, state->keys, WriterSettings{config->RecordScript, config->MinRecordLen},
                               std::move(state->clientCipher), std::move(state->firstData));
  if (!restls) co_return Fail(restls.error());
  // Written before the stream is returned, so the opening record precedes whatever the caller
  // writes.
  if (auto w = co_await (*restls)->WriteOpening(); !w) co_return Failf("restls: write opening record: {}", w.error());
  co_return netio::ConnPtr(std::move(*restls));
}

}  // namespace zelk::restls
