/*
 * Prepares TLS settings for a QUIC client and packs them, with the socket and QUIC options, into a
 * function that dials on demand.
 */
#include "kernel/adapter/outbound/quicdial/quicdial.h"

#include "kernel/component/ca/ca.h"

namespace zelk::outbound::quicdial {

Result<std::shared_ptr<ca::TLSConfig>> ClientTLS(const TLSKeys& keys) {
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = keys.ServerName;
  tls->InsecureSkipVerify = keys.SkipCertVerify;
  auto done = ca::GetTLSConfig(ca::Option{.TLSConfig = tls,
                                          .Fingerprint = keys.Fingerprint,
                                          .NameCertVerify = keys.NameCertVerify,
                                          .ZeroTrust = false,
                                          .Certificate = keys.Certificate,
                                          .PrivateKey = keys.PrivateKey});
  if (!done) return Fail(std::move(done.error()));
  // ALPN goes on the object that was handed to GetTLSConfig, and that same object is returned, not
  // the value held in `done`.
  tls->NextProtos = keys.ALPN;
  return tls;
}

DialFunc NewDial(std::shared_ptr<const ca::TLSConfig> tls, ech::ConfigPtr ech, quic::Config config,
                 std::vector<dialer::Option> options) {
  // The captures live in the returned function object, so that object has to outlast a dial still
  // suspended in one of the awaits.
  return [tls, ech, config, options](Context ctx, std::string address,
                                     std::shared_ptr<api::Dialer> pd) -> netio::Task<Result<tuic::common::DialedQuic>> {
    std::shared_ptr<const ca::TLSConfig> use = tls;
    if (ech) {
      // `tls` is shared by dials that may overlap, so the list goes into a copy made for this
      // dial.
      auto withEch = std::make_shared<ca::TLSConfig>(*tls);
      // QUIC is TLS 1.3 only: the list alone goes into the configuration.
      auto list = co_await ech->GetEncryptedClientHelloConfigList(ctx, withEch->ServerName);
      if (!list) co_return Failf("resolve ECH config error: {}", list.error());
      withEch->EncryptedClientHelloConfigList = std::move(*list);
      use = withEch;
    }
    co_return co_await tuic::common::DialQuic(std::move(ctx), std::move(address), options, std::move(pd), use, config);
  };
}

}  // namespace zelk::outbound::quicdial
