// The version 2 client after its handshake: a TLS 1.3 handshake server follows the handshake
// with records of its own (session tickets), which the ShadowTLS server relays until the
// client's hash code reaches it, so some may arrive in front of the first data record. The
// client's finished TLS session tells them apart: only the handshake server's records open
// under its keys.
#pragma once

#include <memory>
#include <span>

#include "kernel/common/net/wrapped.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls {

// The transport of the client's TLS session. The handshake's reads and writes pass through;
// after Detach the session reads only the record staged for it and writes nothing.
class sessionTransport final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  void Detach() { detached_ = true; }
  void Stage(std::span<const uint8_t> frame) { staged_ = frame; }

 private:
  bool detached_ = false;
  std::span<const uint8_t> staged_;
};

class sessionRecords {
 public:
  sessionRecords(std::shared_ptr<tls::Conn> session, std::shared_ptr<sessionTransport> transport)
      : session_(std::move(session)), transport_(std::move(transport)) {}

  // True when the whole record opens under the session's keys; the session takes it in as
  // it would any record. False for any other record, such as the ShadowTLS server's, after
  // which the session is of no further use, and after an alert of the session.
  netio::Task<bool> Owns(std::span<const uint8_t> frame);

 private:
  std::shared_ptr<tls::Conn> session_;
  std::shared_ptr<sessionTransport> transport_;
  bool ended_ = false;
};

}  // namespace zelk::shadowtls
