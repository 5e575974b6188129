// The handle of a server of either Hysteria version: closing it, or dropping it, closes the
// QUIC listener it serves on.
#pragma once

#include <memory>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::quic {
class Listener;
}

namespace zelk::hysteria2 {

class QuicServer {
 public:
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;
  ~QuicServer();

  Result<void> Close();
  netio::Addr Addr() const;

 protected:
  explicit QuicServer(std::shared_ptr<quic::Listener> listener);

 private:
  std::shared_ptr<quic::Listener> listener_;
};

}  // namespace zelk::hysteria2
