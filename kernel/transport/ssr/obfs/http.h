// http_simple and http_post: the first write goes out as an HTTP request whose path carries
// the head of the data percent-encoded (and whose body carries the rest); the first read
// skips the server's response head. Everything after passes unchanged.
#pragma once

#include <string_view>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/ssr/obfs/obfs.h"

namespace zelk::ssr::obfs {

inline constexpr size_t kHTTPUserAgentCount = 250;
std::string_view HTTPUserAgent(size_t i);

class HTTPObfs final : public Obfs {
 public:
  HTTPObfs(Base base, bool post) : base_(std::move(base)), post_(post) {}
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override;

  // The request that carries `head` in its path (and `body` behind it).
  std::vector<std::byte> Request(std::span<const std::byte> head, std::span<const std::byte> body) const;
  int iv_size() const { return base_.iv_size; }

 private:
  Base base_;
  bool post_;
};

class HTTPConn final : public net::WrappedConn {
 public:
  HTTPConn(netio::ConnPtr c, std::shared_ptr<const HTTPObfs> obfs)
      : WrappedConn(std::move(c)), obfs_(std::move(obfs)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  bool NeedHandshake() const override { return !has_sent_header_; }
  // Past the request and the response head the bytes pass unchanged.
  bool WriterReplaceable() const override { return has_sent_header_; }
  bool ReaderReplaceable() const override { return has_recv_header_ && buf_.empty(); }

 private:
  std::shared_ptr<const HTTPObfs> obfs_;
  bool has_sent_header_ = false;
  bool has_recv_header_ = false;
  std::vector<std::byte> buf_;  // response bytes behind the head that did not fit
  size_t buf_off_ = 0;
};

}  // namespace zelk::ssr::obfs
