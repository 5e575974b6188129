/*
 * Fits the TLS 1.3 client handshake to QUIC. QuicClientHello builds a plan that the caller may
 * still edit, and QuicClient checks it and runs the handshake over a RecordLayer made from the
 * QUIC connection instead of a byte stream.
 */
#include "kernel/component/tls/engine/quic.h"

#include "kernel/component/tls/engine/client_handshake.h"
#include "kernel/component/tls/engine/record.h"

namespace zelk::tls {

Result<ClientHelloPlan> QuicClientHello(const ca::TLSConfig& config, ByteView transport_parameters,
                                        HelloOptions options) {
  options.tls12 = false;
  auto plan = StandardClientHello(config, options);
  if (!plan) return plan;
  plan->hello.session_id.clear();
  // Appended last, so a pre_shared_key extension, which TLS 1.3 requires at the end, has to be
  // added after this.
  plan->hello.extensions.push_back(
      {kExtQuicTransportParameters, Bytes(transport_parameters.begin(), transport_parameters.end())});
  return plan;
}

netio::Task<Result<std::shared_ptr<Conn>>> QuicClient(std::shared_ptr<QuicHandshakeIO> io,
                                                      std::shared_ptr<const ca::TLSConfig> config, ClientHelloPlan plan,
                                                      ClientHooks hooks) {
  if (!io || !config) co_return Fail(Error("tls: a client needs a connection and a configuration"));
  // Tests just for the extension's presence; its contents are not looked at here.
  if (!FindExtension(plan.hello.extensions, kExtQuicTransportParameters)) {
    co_return Fail(Error("tls: a QUIC ClientHello needs quic_transport_parameters"));
  }
  co_return co_await RunClientHandshake(std::make_unique<RecordLayer>(std::move(io)), std::move(config),
                                        std::move(plan), std::move(hooks));
}

}  // namespace zelk::tls
