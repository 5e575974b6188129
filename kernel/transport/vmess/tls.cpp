/*
 * Wraps a dialled connection in the one TLS layer its settings pick and returns the connection to
 * use from then on. ShadowTLS, Restls, JLS and TLSMirror are looked at first, in that order, and
 * the first one set wins; its settings are copied into that layer's own type, which does its own
 * handshake. Otherwise the settings become a standard configuration, and the client fingerprint
 * chooses between a browser-like hello and a plain one. REALITY works only with a fingerprint,
 * while ECH works with or without one.
 */
#include "kernel/transport/vmess/tls.h"

#include "kernel/component/ca/ca.h"
#include "kernel/component/ech/handshake/session.h"
#include "kernel/component/tls/profile.h"
#include "kernel/component/tls/reality.h"
#include "kernel/component/tls/uconn.h"
#include "kernel/transport/shadowtls/client.h"
#include "kernel/transport/tlsmirror/client.h"

namespace zelk::vmess {
namespace {

// Runs a handshake that does not watch the context itself: the context's end closes conn.
template <class T>
netio::Task<Result<netio::ConnPtr>> Bounded(const Context& ctx, const netio::ConnPtr& conn,
                                            netio::Task<Result<T>> handshake) {
  // Set before the handshake is awaited. Closing conn makes its pending read or write fail, which
  // is what ends the handshake early; the callback holds its own reference to conn.
  const AfterFuncGuard stop(ctx.AfterFunc([conn] { (void)conn->Close(); }));
  auto result = co_await std::move(handshake);
  // Ends the watch as soon as the handshake is over, so that a context ending later does not close
  // an established connection.
  stop();
  if (!result) {
    // When the context ended, its error is the cause and the handshake's is only the effect of the
    // closed connection, so the context's error is reported.
    if (auto err = ctx.Err()) co_return Fail(*err);
    co_return Fail(result.error());
  }
  co_return netio::ConnPtr(std::move(*result));
}

// REALITY is checked first, so ECH settings are not used when both are set. config is a reference
// into the frame of StreamTLSConn, which awaits this coroutine and so keeps it alive.
netio::Task<Result<netio::ConnPtr>> Fingerprinted(Context ctx, netio::ConnPtr conn, std::shared_ptr<ca::TLSConfig> std,
                                                  const TLSConfig& config, tlsclient::Profile profile) {
  if (config.Reality) {
    co_return co_await Bounded(ctx, conn,
                               tlsclient::GetRealityConn(ctx, conn, std->ServerName, *config.Reality, profile));
  }
  auto uconfig = tlsclient::UConfig(*std);
  if (config.ECH) {
    // The list must be in place before the client is created. If it can't be resolved the
    // connection fails; it doesn't fall back to a hello without ECH.
    auto list = co_await config.ECH->GetEncryptedClientHelloConfigList(ctx, uconfig->ServerName);
    if (!list) co_return Failf("resolve ECH config error: {}", list.error());
    uconfig->EncryptedClientHelloConfigList = std::move(*list);
  }
  auto uconn = tlsclient::UClient(conn, uconfig, std::move(profile));
  // This handshake takes the context itself and needs no Bounded.
  auto result = co_await uconn->Handshake(ctx);
  if (!result) co_return Fail(result.error());
  co_return netio::ConnPtr(std::move(*result));
}

netio::Task<Result<netio::ConnPtr>> Plain(Context ctx, netio::ConnPtr conn, std::shared_ptr<ca::TLSConfig> std,
                                          const TLSConfig& config) {
  // Rejected before anything is sent on conn.
  if (config.Reality) co_return Fail(Error("REALITY is based on uTLS, please set a client-fingerprint"));
  if (!config.ECH) co_return co_await Bounded(ctx, conn, tlsclient::Client(conn, std));
  auto echConfig = std::make_shared<ech::handshake::ClientConfig>();
  // Assigns only the base part, so the ECH configuration starts with the same name, checks and
  // certificates as the plain path.
  static_cast<ca::TLSConfig&>(*echConfig) = *std;
  // Has to finish before the handshake below, which uses the configuration it prepares.
  if (auto r = co_await ech::handshake::ClientHandle(config.ECH, ctx, echConfig.get()); !r) co_return Fail(r.error());
  co_return co_await Bounded(ctx, conn, ech::handshake::Client(conn, echConfig));
}

}  // namespace

Result<std::shared_ptr<ca::TLSConfig>> TLSConfig::ToStdConfig() const {
  auto std = std::make_shared<ca::TLSConfig>();
  std->ServerName = Host;
  std->InsecureSkipVerify = SkipCertVerify;
  std->NextProtos = NextProtos;
  // A bad setting surfaces here, before the handshake: a browser name such as "chrome" given as
  // the certificate pin is an error.
  return ca::GetTLSConfig(ca::Option{.TLSConfig = std,
                                     .Fingerprint = FingerPrint,
                                     .NameCertVerify = NameCertVerify,
                                     .ZeroTrust = false,
                                     .Certificate = Certificate,
                                     .PrivateKey = PrivateKey});
}

// config is taken by value, so the coroutine's frame owns it for the whole handshake, as it does
// the option structs passed on by pointer.
netio::Task<Result<netio::ConnPtr>> StreamTLSConn(Context ctx, netio::ConnPtr conn, TLSConfig config) {
  if (config.ShadowTLS) {
    shadowtls::ShadowTLSOption option{.Password = config.ShadowTLS->Password,
                                      .Host = config.Host,
                                      .Fingerprint = config.FingerPrint,
                                      .Certificate = config.Certificate,
                                      .PrivateKey = config.PrivateKey,
                                      .ClientFingerprint = config.ClientFingerprint,
                                      .SkipCertVerify = config.SkipCertVerify,
                                      .NameCertVerify = config.NameCertVerify,
                                      .Version = config.ShadowTLS->Version,
                                      .ALPN = config.NextProtos};
    co_return co_await shadowtls::NewShadowTLS(std::move(ctx), std::move(conn), &option);
  }
  if (config.Restls) {
    restls::ClientConfig restlsConfig = *config.Restls;
    // Replaces whatever server name the outbound built the settings with; Host decides for every
    // layer.
    restlsConfig.ServerName = config.Host;
    restlsConfig.NextProtos = config.NextProtos;
    restlsConfig.InsecureSkipVerify = config.SkipCertVerify;
    // With a pin, the name check is handed over together with it; the name check is set alone only
    // when there is no pin.
    if (!config.FingerPrint.empty()) {
      if (auto r = restls::SetFingerprint(restlsConfig, config.FingerPrint, config.NameCertVerify); !r)
        co_return Fail(r.error());
    } else if (!config.NameCertVerify.empty()) {
      restls::SetNameCertVerify(restlsConfig, config.NameCertVerify);
    }
    co_return co_await restls::NewRestls(std::move(ctx), std::move(conn), std::move(restlsConfig));
  }
  if (config.JLS) {
    jls::ClientConfig jlsConfig;
    jlsConfig.user = config.JLS->user;
    jlsConfig.ServerName = config.Host;
    // An empty list leaves the ALPN default of the JLS settings in place.
    if (!config.NextProtos.empty()) jlsConfig.ALPN = config.NextProtos;
    jlsConfig.ClientFingerprint = config.ClientFingerprint;
    co_return co_await jls::NewClient(std::move(ctx), std::move(conn), &jlsConfig);
  }
  if (config.TLSMirror) {
    tlsmirror::ClientConfig mirror;
    // Copies the outbound's part of the settings; the fields set below come from the stream's TLS
    // settings.
    static_cast<tlsmirror::Config&>(mirror) = *config.TLSMirror;
    mirror.ServerName = config.Host;
    mirror.ForwardAddressHint = config.Host;
    mirror.SkipCertVerify = config.SkipCertVerify;
    mirror.NameCertVerify = config.NameCertVerify;
    mirror.Fingerprint = config.FingerPrint;
    mirror.Certificate = config.Certificate;
    mirror.PrivateKey = config.PrivateKey;
    mirror.ClientFingerprint = config.ClientFingerprint;
    mirror.ALPN = config.NextProtos;
    mirror.ECH = config.ECH;
    mirror.EnrollmentDialer = config.TLSMirrorDialer;
    mirror.Marks = config.TLSMirrorMarks;
    auto hidden = co_await tlsmirror::Dial(std::move(ctx), std::move(conn), std::move(mirror));
    if (!hidden) co_return Fail(hidden.error());
    co_return netio::ConnPtr(std::move(*hidden));
  }
  auto std = config.ToStdConfig();
  if (!std) co_return Fail(std.error());
  // An empty fingerprint or "none" is not found and leads to the plain path.
  auto [profile, found] = tlsclient::GetFingerprint(config.ClientFingerprint);
  if (found)
    co_return co_await Fingerprinted(std::move(ctx), std::move(conn), std::move(*std), config, std::move(profile));
  co_return co_await Plain(std::move(ctx), std::move(conn), std::move(*std), config);
}

}  // namespace zelk::vmess
