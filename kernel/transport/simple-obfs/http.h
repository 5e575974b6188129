// simple-obfs HTTP camouflage: the client's first bytes are the body of a WebSocket upgrade
// request, the server's follow a "101 Switching Protocols" head; after that the bytes pass
// unchanged. The heads are not checked beyond what tells the two sides apart.
#pragma once

#include <string>
#include <vector>

#include "kernel/common/net/wrapped.h"

namespace zelk::obfs {

// The largest first request body the server takes into memory.
inline constexpr size_t kMaxRequestBody = 1 << 20;
inline constexpr size_t kMaxRequestHead = 64 * 1024;

class HTTPObfs final : public net::WrappedConn {
 public:
  HTTPObfs(netio::ConnPtr conn, std::string host, std::string port)
      : WrappedConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  bool NeedHandshake() const override { return first_request_; }

 private:
  std::string host_, port_;
  std::vector<std::byte> buf_;  // response payload not handed out yet
  size_t offset_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
};

class HTTPObfsServer final : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 private:
  std::vector<std::byte> buf_;  // bytes behind the request head not handed out yet
  size_t offset_ = 0;
  bool first_request_ = true;
  bool first_response_ = true;
};

// The request head the client sends for a first write of `body_len` bytes.
Result<std::string> RequestHead(std::string_view host, std::string_view port, size_t body_len);

std::shared_ptr<HTTPObfs> NewHTTPObfs(netio::ConnPtr conn, std::string host, std::string port);
std::shared_ptr<HTTPObfsServer> NewHTTPObfsServer(netio::ConnPtr conn);

}  // namespace zelk::obfs
