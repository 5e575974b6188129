// The mekya client an outbound holds: one HTTP client (round_tripper.h) for the life of the
// outbound, and one session (session.h) with its own mKCP conversation per dialled stream.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/mekya/config.h"
#include "kernel/transport/mekya/round_tripper.h"
#include "kernel/transport/mekya/session.h"
#include "kernel/transport/mkcp/conn.h"

namespace zelk::mekya {

// A dialled stream: the mKCP connection over its session.
class clientConn final : public net::WrappedConn {
 public:
  clientConn(std::shared_ptr<mkcp::Conn> conn, std::shared_ptr<requestClientSession> raw)
      : WrappedConn(std::move(conn)), raw_(std::move(raw)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  // Ends the session first, so no close handshake reaches the server; then the mKCP
  // connection, whose result is returned.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;

  const requestClientSession& Session() const { return *raw_; }

 private:
  std::shared_ptr<requestClientSession> raw_;
  std::atomic<bool> closed_{false};
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A stream over a new session; the client's error once it is closed, else ctx's when ctx
  // has ended, else mKCP's.
  netio::Task<Result<netio::ConnPtr>> Dial(Context ctx);
  // Ends every session and closes the HTTP client; later calls do nothing.
  Result<void> Close();

  const std::string& URL() const { return url_; }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(const Context& ctx, DialFunc dial, Config cfg);
  Client() = default;

  Context ctx_;
  CancelFunc cancel_;
  Config cfg_;
  std::string url_;
  xhttp::URL parts_;
  std::shared_ptr<alpnAwareRoundTripper> rt_;
  std::atomic<bool> closed_{false};
};

// The URL's errors (url.h).
Result<std::unique_ptr<Client>> NewClient(const Context& ctx, DialFunc dial, Config cfg);

}  // namespace zelk::mekya
