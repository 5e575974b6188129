// Offered by security layers (TLS, the VLESS encryption records) that a layer above may leave
// for the raw transport in the middle of a connection: it takes over the bytes the layer
// already holds, first the opened plaintext not yet read, then the transport bytes received
// but not yet opened, and reads the transport from then on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kernel/common/netio/conn.h"

namespace zelk::netio {

class SecureLayer {
 public:
  virtual ~SecureLayer() = default;
  // The connection the layer's records travel on.
  virtual ConnPtr RawConn() const = 0;
  // The layer's name for log lines ("tls", ...).
  virtual std::string_view LayerKind() const = 0;
  // The TLS version the handshake settled (0x0304 for TLS 1.3); 0 for a layer that is not TLS.
  virtual uint16_t TLSVersion() const = 0;
  // True once the handshake finished, and for layers without a handshake of their own.
  virtual bool HandshakeComplete() const = 0;

  // Opened plaintext not yet read: its length, and moving up to p.size() bytes of it into p
  // (the count). Called from the reading task.
  virtual size_t InputLen() const = 0;
  virtual size_t TakeInput(std::span<std::byte> p) = 0;
  // Transport bytes received but not yet opened, the same way.
  virtual size_t RawInputLen() const = 0;
  virtual size_t TakeRawInput(std::span<std::byte> p) = 0;
};

}  // namespace zelk::netio
