/*
 * Ties a QUIC listener's life to a handle: the destructor goes through Close, which succeeds at
 * once when there is no listener.
 */
#include "kernel/transport/hysteria2/quic_server.h"

#include "kernel/transport/quic/listener.h"

namespace zelk::hysteria2 {

QuicServer::QuicServer(std::shared_ptr<quic::Listener> listener) : listener_(std::move(listener)) {}
QuicServer::~QuicServer() { (void)Close(); }

Result<void> QuicServer::Close() {
  if (!listener_) return {};
  return listener_->Close();
}

netio::Addr QuicServer::Addr() const { return listener_->Addr(); }

}  // namespace zelk::hysteria2
