/*
 * Serves version 2 clients. The routine reads the ClientHello, picks the handshake server by its
 * server name and then copies both ways at once: task A brings the server's records to the client
 * through a hashWriteConn, while the routine itself forwards the client's records and learns
 * whether the client proved itself. A match turns the client's connection into a shadowConn;
 * otherwise the running copy becomes half of a plain relay. Every task started has its result
 * taken from the queue before the routine returns.
 */
#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/net/cached.h"
#include "kernel/transport/shadowtls/server_steps.h"
#include "kernel/transport/shadowtls/task_results.h"
#include "kernel/transport/shadowtls/v2_copy.h"

namespace zelk::shadowtls {
namespace {

constexpr int kTaskA = 0;  // handshake server to client, through the hashWriteConn
constexpr int kTaskB = 1;  // client to handshake server, after a fallback
constexpr int kV2FallbackLimit = 2;

const HandshakeConfig& selectHandshake(const ServerConfig& config, std::span<const uint8_t> frame) {
  // A frame without a readable server name is no error here: the client still gets the default
  // handshake server. The result refers into config, which must outlive its use.
  if (auto name = extractServerName(frame)) {
    if (auto it = config.handshakeForServerName.find(*name); it != config.handshakeForServerName.end())
      return it->second;
  }
  return config.handshake;
}

// The client failed to prove itself: the rest of the connection is a plain relay.
netio::Task<Result<Served>> RelayV2Fallback(std::shared_ptr<TaskResults> results, netio::ConnPtr client,
                                            netio::ConnPtr handshake, std::shared_ptr<hashWriteConn> hashConn) {
  log::Warnln("[ShadowTLS] fallback connection");
  hashConn->Fallback();
  auto ex = co_await boost::asio::this_coro::executor;
  // Task A still runs from the handshake, so with this one exactly two results are due.
  results->Start(ex, kTaskB, CopyAll(handshake, client));
  std::optional<Error> errA, errB;
  for (int i = 0; i < 2; ++i) {
    auto done = co_await results->Next();
    // Only the first end has to be passed on, so that the other direction can finish too. After
    // the second nothing is left to wake.
    if (i == 0) {
      if (done.task == kTaskA)
        finishCopyDirection(client, handshake, done.result);
      else
        finishCopyDirection(handshake, client, done.result);
    }
    if (!done.result) (done.task == kTaskA ? errA : errB) = done.result.error();
  }
  (void)handshake->Close();
  std::vector<Error> errors;
  // The client-to-server error comes first in the joined text, whichever copy ended first.
  for (auto* e : {&errB, &errA}) {
    if (*e) errors.push_back(**e);
  }
  if (auto joined = joinCopyErrors(errors)) co_return Fail(*joined);
  co_return Fail(ErrConnectionRelayed());
}

}  // namespace

netio::Task<Result<Served>> serverV2(Context ctx, netio::ConnPtr conn, std::shared_ptr<const ServerConfig> config) {
  auto frame = co_await readFrame(conn);
  if (!frame) co_return Failf("shadow-tls: read client handshake: {}", frame.error());
  auto dialed = co_await selectHandshake(*config, *frame).dial(ctx);
  if (!dialed) co_return Failf("shadow-tls: dial handshake server: {}", dialed.error());
  netio::ConnPtr handshake = std::move(*dialed);
  // Wraps the client before task A starts, so all that this task sends goes through the hash.
  auto hashConn = std::make_shared<hashWriteConn>(conn, config->password);
  auto results = std::make_shared<TaskResults>();
  auto ex = co_await boost::asio::this_coro::executor;
  results->Start(ex, kTaskA, AsTaskResult(copyServerRecordsV2(hashConn, handshake)));
  // readFrame has already taken the ClientHello off the connection; the cached connection yields
  // it again, so that the copy sees the stream from its start.
  auto cached = net::NewCachedConn(conn, std::as_bytes(std::span(*frame)));
  auto copied = co_await copyUntilHandshakeFinishedV2(handshake, cached, hashConn, kV2FallbackLimit);
  // Closing the handshake connection ends the read task A may wait in, and taking its result makes
  // sure it is done before the error is returned.
  if (!copied) {
    (void)handshake->Close();
    (void)co_await results->Next();
    co_return Fail(copied.error());
  }
  if (!copied->matched) co_return co_await RelayV2Fallback(results, conn, handshake, hashConn);
  // Task A must be over before the inner stream is handed out, or leftover handshake records could
  // be written to the client among its data.
  log::Debugln("[ShadowTLS] handshake finished");
  (void)handshake->Close();
  (void)co_await results->Next();
  netio::ConnPtr data = std::make_shared<shadowConn>(conn);
  // Payload that was read along with the proof goes in front, so the first read of the inner
  // stream returns it.
  if (!copied->first.empty()) data = net::NewCachedConn(data, std::as_bytes(std::span(copied->first)));
  co_return Served{std::move(data), ""};
}

}  // namespace zelk::shadowtls
