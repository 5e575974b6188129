/*
 * Builds the client end of a hidden connection. Dial checks the settings, puts a mirror between
 * one end of a pipe and the server connection, and runs a TLS handshake on the other pipe end, so
 * the handshake's records pass through the mirror. The hidden connection derives its keys from
 * that handshake's randoms, so the mirror must be relaying before the handshake begins. A detached
 * task then owns the carrier, and three one-shot signals (ready, recall, exited) tie it to Dial
 * and to the hidden connection's Close.
 */
#include "kernel/transport/tlsmirror/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/ech/handshake/session.h"
#include "kernel/component/tls/profile.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/tlsmirror/labels.h"
#include "kernel/transport/tlsmirror/traffic.h"

namespace zelk::tlsmirror {
namespace {

Error ErrCarrierHandshakeFailed() { return Error("tlsmirror: carrier handshake failed"); }

// The carrier's TLS client over the pipe end, browser-shaped when the fingerprint names a
// known profile, with ECH when configured.
netio::Task<Result<std::shared_ptr<tls::Conn>>> CarrierHandshake(Context ctx, netio::ConnPtr pipe,
                                                                 std::shared_ptr<ca::TLSConfig> base,
                                                                 const ClientConfig* config) {
  auto [profile, found] = tlsclient::GetFingerprint(config->ClientFingerprint);
  if (found) {
    auto uconfig = tlsclient::UConfig(*base);
    if (config->ECH) {
      // A failed lookup ends the handshake; it does not go on without ECH.
      auto list = co_await config->ECH->GetEncryptedClientHelloConfigList(ctx, uconfig->ServerName);
      if (!list) co_return Failf("resolve ECH config error: {}", list.error());
      uconfig->EncryptedClientHelloConfigList = std::move(*list);
    }
    co_return co_await tlsclient::UClient(pipe, uconfig, std::move(profile))->Handshake(ctx);
  }
  if (!config->ECH) co_return co_await tlsclient::Client(pipe, base);
  auto echConfig = std::make_shared<ech::handshake::ClientConfig>();
  // Only the plain TLS settings are copied, into the base part of the ECH config, and ClientHandle
  // works on this copy instead of on base.
  static_cast<ca::TLSConfig&>(*echConfig) = *base;
  if (auto r = co_await ech::handshake::ClientHandle(config->ECH, ctx, echConfig.get()); !r) co_return Fail(r.error());
  co_return co_await ech::handshake::Client(pipe, echConfig);
}

// The carrier belongs to this task: it carries the script, or is read and dropped.
netio::Task<void> RunCarrierTraffic(Context ctx, std::shared_ptr<tls::Conn> carrier,
                                    std::optional<TrafficGenerator> generator, std::string alpn,
                                    std::shared_ptr<notify::Signal> ready, std::shared_ptr<notify::Signal> recall,
                                    std::shared_ptr<notify::Signal> exited) {
  co_await runTrafficGenerator(
      std::move(ctx), std::move(carrier), std::move(generator), std::move(alpn), [ready] { ready->Close(); },
      std::move(recall));
  // Closed once the traffic has ended, even if ready never was, so a dial waiting for ready also
  // wakes when the script stops early.
  exited->Close();
}

bool WaitsForReady(const std::optional<TrafficGenerator>& generator) {
  if (!generator) return false;
  for (const auto& step : generator->Steps) {
    if (step.ConnectionReady) return true;
  }
  return false;
}

// Turns the end of a context into a signal that WaitAny can take beside others. The callback
// shares ownership of the signal, so a late call still finds it alive; the caller runs *stop after
// its wait to unregister the callback.
std::shared_ptr<notify::Signal> SignalOfEnd(const Context& ctx, AfterFuncStop* stop) {
  auto s = notify::Signal::Make();
  *stop = ctx.AfterFunc([s] { s->Close(); });
  return s;
}

}  // namespace

// Mirror and hidden connection need each other: the mirror's hooks call the connection, and the
// connection is built around the mirror. The shared cell breaks the circle, being empty when the
// mirror is made and filled afterwards. It holds a weak pointer because the connection already
// owns the mirror, and a strong one would keep both alive for good.
Result<std::shared_ptr<Conn>> newClientMirror(netio::ConnPtr carrierSide, netio::ConnPtr serverConn, Bytes primaryKey,
                                              const Config& config, const boost::asio::any_io_executor& executor) {
  auto cell = std::make_shared<std::weak_ptr<Conn>>();
  auto mirror = mirrorConn::New(
      Context::Background(), std::move(carrierSide), std::move(serverConn), nullptr,
      [cell](record* rec) { return Conn::handleInboundRecord(*cell, rec); }, config);
  auto made = Conn::newHiddenConn(Context::Background(), mirror, std::move(primaryKey), false, config);
  if (!made) {
    mirror->Close();
    return Fail(made.error());
  }
  *cell = *made;
  mirror->SetTransmitHooks(
      [cell](record& rec) -> Result<bool> {
        if (auto c = cell->lock()) return c->handleOutboundRecordTx(rec);
        return false;
      },
      nullptr);
  // Relaying starts last, when the cell is filled and the transmit hook is set; an earlier record
  // would find no connection behind the hooks.
  mirror->start(executor);
  return *made;
}

netio::Task<Result<std::shared_ptr<Conn>>> Dial(Context ctx, netio::ConnPtr conn, ClientConfig config) {
  auto key = DecodePrimaryKey(config.PrimaryKey);
  if (!key) co_return Fail(key.error());
  if (config.ConnectionEnrolment) {
    auto secondary = deriveSecondaryKey(*key, kServerIdentifierInfo);
    if (!secondary) {
      (void)conn->Close();
      co_return Fail(secondary.error());
    }
    // Refuses the dial when the mark's flag is set and its bytes equal the secondary key derived
    // from this dial's own primary key.
    const auto& loopback = config.Marks.LoopbackPrevention;
    if (loopback && loopback->second && loopback->first == std::string(secondary->begin(), secondary->end())) {
      (void)conn->Close();
      co_return Fail(Error("tlsmirror: loopback protection refused dialing to self"));
    }
  }
  // Both names may be empty only with SkipCertVerify, as there would be no name to check the
  // certificate against.
  const std::string serverName = config.ServerName.empty() ? config.ForwardAddressHint : config.ServerName;
  if (serverName.empty() && !config.SkipCertVerify) {
    co_return Fail(Error("tlsmirror: server-name is required when certificate verification is enabled"));
  }

  // The mirror lives on its own scope: the dial's context bounds the dial only.
  auto [carrierEnd, mirrorEnd] = deadline::Pipe();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto made = newClientMirror(mirrorEnd, conn, *key, config, executor);
  if (!made) co_return Fail(made.error());
  std::shared_ptr<Conn> hidden = *made;

  auto base = std::make_shared<ca::TLSConfig>();
  base->ServerName = serverName;
  base->InsecureSkipVerify = config.SkipCertVerify;
  base->NextProtos = config.ALPN;
  auto tlsConfig = ca::GetTLSConfig(ca::Option{.TLSConfig = base,
                                               .Fingerprint = config.Fingerprint,
                                               .NameCertVerify = config.NameCertVerify,
                                               .ZeroTrust = false,
                                               .Certificate = config.Certificate,
                                               .PrivateKey = config.PrivateKey});
  if (!tlsConfig) {
    (void)hidden->Close();
    co_return Fail(tlsConfig.error());
  }
  // The standard client is not given ctx, so closing its pipe end is how the end of the dial's
  // context reaches that handshake.
  const AfterFuncGuard stopHandshake(ctx.AfterFunc([carrierEnd] { (void)carrierEnd->Close(); }));
  auto carrier = co_await CarrierHandshake(ctx, carrierEnd, *tlsConfig, &config);
  // From here the pipe end serves the running carrier, and the end of the dial's context must no
  // longer close it.
  stopHandshake();
  if (!carrier) {
    (void)hidden->Close();
    // When ctx ended, the handshake merely saw its pipe close, so the context's error is preferred
    // as the real cause.
    Error cause = ctx.Err().value_or(carrier.error());
    co_return Fail(Error::Wrap(ErrCarrierHandshakeFailed().Message() + ": " + cause.Message(),
                               std::vector<Error>{ErrCarrierHandshakeFailed(), cause}));
  }
  const std::string alpn = tlsclient::GetTLSConnectionState(*carrier).NegotiatedProtocol;

  auto ready = notify::Signal::Make(), recall = notify::Signal::Make(), exited = notify::Signal::Make();
  hidden->setRecallTrafficGenerator([recall] { recall->Close(); });
  // Must be worked out before co_spawn takes the generator: the moved-from script has no steps
  // left, and the wait would be skipped.
  const bool waitReady = WaitsForReady(config.EmbeddedTrafficGenerator);
  boost::asio::co_spawn(executor,
                        RunCarrierTraffic(hidden->ctx(), *carrier, std::move(config.EmbeddedTrafficGenerator), alpn,
                                          ready, recall, exited),
                        boost::asio::detached);
  if (waitReady) {
    AfterFuncStop stopDial, stopHidden;
    auto dialEnded = SignalOfEnd(ctx, &stopDial);
    auto hiddenEnded = SignalOfEnd(hidden->ctx(), &stopHidden);
    // The result is the position in this list: 0 ready, 1 script ended, 2 hidden connection ended,
    // 3 dial ended. A cancelled wait is none of these and shares the last branch of the error
    // choice below.
    const int first = co_await notify::WaitAny({ready, exited, hiddenEnded, dialEnded});
    stopDial();
    stopHidden();
    if (first != 0) {
      Error err = first == 1   ? Error("tlsmirror: carrier traffic generator exited before ready")
                  : first == 2 ? hidden->ctx().Err().value_or(ErrCanceled())
                               : ctx.Err().value_or(ErrCanceled());
      (void)hidden->Close();
      co_return Fail(std::move(err));
    }
  }
  // The bypass mark is for the enrollment check's own control dial; checking that one too would
  // start a check within the check.
  if (config.ConnectionEnrolment && !config.Marks.EnrollmentBypass) {
    if (auto r = co_await verifyConnectionEnrollment(hidden, ctx, config.EnrollmentDialer); !r) {
      (void)hidden->Close();
      co_return Fail(r.error());
    }
  }
  co_return hidden;
}

}  // namespace zelk::tlsmirror
