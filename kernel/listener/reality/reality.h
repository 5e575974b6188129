// The REALITY camouflage of a server inbound: clients that carry a valid REALITY token get the
// TLS connection; every other client is relayed through the kernel's tunnel to the real site.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/realityserver/server.h"

namespace zelk::listener::reality {

struct Config {
  std::string Dest;                  // the real site, host:port
  std::string PrivateKey;            // X25519, URL-safe base64 without padding
  std::vector<std::string> ShortID;  // hexadecimal, up to 16 digits each
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;                       // microseconds; 0: unchecked
  std::string Proxy;                                   // special proxy of the fallback connection
  realityserver::FallbackLimit LimitFallbackUpload;    // towards Dest
  realityserver::FallbackLimit LimitFallbackDownload;  // from Dest

  class Builder;
  // "decode private key: %w", "invalid private key", "invalid short_id[%d]: %s",
  // "decode short_id[%d] '%s': %w".
  Result<std::shared_ptr<Builder>> Build(api::TunnelPtr tunnel) const;
};

class Config::Builder {
 public:
  explicit Builder(std::shared_ptr<const realityserver::Config> config) : config_(std::move(config)) {}
  std::shared_ptr<netio::TcpListener> NewListener(std::shared_ptr<netio::TcpListener> listener) const;
  const realityserver::Config& ServerConfig() const { return *config_; }

 private:
  std::shared_ptr<const realityserver::Config> config_;
};
using Builder = Config::Builder;

// The TLS connection of an authenticated client, transparent to copy loops.
class RealityConnWrapper final : public netio::Conn {
 public:
  explicit RealityConnWrapper(std::shared_ptr<tls::Conn> conn) : conn_(std::move(conn)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Result<void> Close() override { return conn_->Close(); }
  // TLS has no half-close here: the whole connection ends.
  Result<void> CloseWrite() override { return conn_->Close(); }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<tls::Conn> conn_;
};

}  // namespace zelk::listener::reality
