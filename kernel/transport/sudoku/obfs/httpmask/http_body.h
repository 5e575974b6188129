// An HTTP/1.1 message body read from a buffered connection: a known length, chunked coding
// (whose trailer lines are kept, the tunnel's end-of-stream mark travels in one), or up to
// the end of the connection. Both the tunnel's client (replies) and server (uploads) read
// bodies with it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kernel/common/net/buffered.h"
#include "kernel/transport/ws/config.h"

namespace zelk::sudoku::httpmask {

struct BodyFraming {
  bool chunked = false;
  int64_t length = -1;  // -1: up to the end of the connection
};
// "chunked" anywhere in transfer-encoding selects chunked coding; else an empty or absent
// content-length runs to the end, and anything but a non-negative decimal is
// "invalid content-length".
Result<BodyFraming> bodyFramingOf(std::string_view transferEncoding, std::string_view contentLength);

class HTTPBody final : public netio::Conn {
 public:
  // onClose runs once, when the body is closed.
  HTTPBody(net::BufferedConnPtr conn, BodyFraming framing, std::function<void()> onClose = {});
  ~HTTPBody() override;

  // The end of the body is the end of the stream; a body cut short is "unexpected EOF".
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrClosedPipe()); }
  // Closes the connection under the body.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  // A trailer of a chunked body that has ended ("" when absent).
  std::string Trailer(std::string_view name) const;

 private:
  netio::Task<Result<std::string>> line();
  netio::Task<Result<void>> nextChunk();

  net::BufferedConnPtr conn_;
  BodyFraming framing_;
  std::function<void()> on_close_;
  int64_t left_ = -1;
  bool done_ = false;
  std::optional<Error> failed_;
  ws::Header trailers_;
};

// Reads at most limit bytes of the body (fewer when it ends first).
netio::Task<Result<std::string>> readBodyLimited(netio::Conn& body, size_t limit);

}  // namespace zelk::sudoku::httpmask
