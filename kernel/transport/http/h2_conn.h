// HTTP/2 stream transport (network "h2"): the proxied stream is the body of one HTTP/2 PUT
// request and the body of its response, over one HTTP/2 connection spoken with prior
// knowledge on the given connection (normally TLS with ALPN h2). The request opens lazily, on
// the first read or write.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/mux/h2_session.h"

namespace zelk::transport::http {

struct H2Config {
  std::vector<std::string> Hosts;  // candidate authorities
  std::string Path;
};

class H2Conn final : public net::WrappedConn {
 public:
  H2Conn(netio::ConnPtr conn, std::shared_ptr<mux::H2Session> session, H2Config cfg);
  ~H2Conn() override;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // Ends the request body, then closes the connection beneath.
  Result<void> Close() override;
  // Ends the request body only.
  Result<void> CloseWrite() override;
  bool SupportsCloseWrite() const override { return true; }

 private:
  // Opens the request once and waits for the response head.
  netio::Task<Result<mux::H2Stream*>> Establish();

  const std::shared_ptr<mux::H2Session> session_;
  const H2Config cfg_;
  std::mutex mu_;
  mux::H2StreamPtr stream_;  // under mu_ until established_
  std::atomic<bool> established_{false};
};

// Starts the HTTP/2 client connection over conn (preface and settings go out at once) on the
// awaiting task's executor; the request waits for the first read or write. On an error, or
// when ctx ends first (its error is returned then), conn is left to the caller to close.
netio::Task<Result<netio::ConnPtr>> StreamH2Conn(Context ctx, netio::ConnPtr conn, H2Config cfg);

}  // namespace zelk::transport::http
