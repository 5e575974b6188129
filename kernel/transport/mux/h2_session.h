// An HTTP/2 session over one connection, framed and flow-controlled by libnghttp2: every
// stream is one request whose request and response bodies carry the two directions. h2mux
// uses it with fixed requests answered at once; the HTTP/2 stream transports open requests
// with their own header fields and answer requests themselves (H2Options). The HTTP/2 state
// is touched only under the session's mutex; the library's windows are opened as the
// streams' readers consume, so a slow reader holds back its own stream only. A fault that
// concerns one stream (a reset, an oversized header block) ends that stream only; input that
// breaks the framing ends the session.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kernel/transport/mux/session_base.h"
#include "kernel/transport/mux/stream.h"

struct nghttp2_session;

namespace zelk::mux {

// Header fields in order; pseudo-headers (":status", ":path", ...) first.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (lower case), or nullptr.
const std::string* FindHeader(const Headers& headers, std::string_view name);

struct H2Options {
  // Server: answer every request with 200 at once (h2mux). Off: Accept hands out each request
  // unanswered, and its taker answers with H2Stream::Respond.
  bool auto_respond = true;
  // Client: a response status other than 200 fails the stream (h2mux).
  bool require_ok = true;
  // Prefix of the session's own error texts.
  std::string label = "h2mux";
  // Client health check: a PING after this long without a frame received, and the session
  // ends when nothing arrives within ping_timeout after it. Zero: none.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{15'000};
};

// One request of an H2Session as a connection, with its header fields.
class H2Stream final : public StreamConn {
 public:
  using StreamConn::StreamConn;
  // Client: the response's header fields, once they arrived. Server: the request's.
  netio::Task<Result<Headers>> Head();
  // Server: answers the request with the status and fields; writes before and after become
  // the response body.
  Result<void> Respond(int status, const Headers& headers);
  // Client: the response's trailer fields once its body has ended (none before).
  Headers Trailers() const;
  // Completes once the stream is over: reset or closed by either side, or the session ended.
  netio::Task<void> Ended();
};

using H2StreamPtr = std::shared_ptr<H2Stream>;

class H2Session final : public SessionBase {
 public:
  H2Session(netio::ConnPtr conn, Role role, H2Options options = {});
  ~H2Session() override;

  Result<void> Init();
  void Run(boost::asio::any_io_executor executor);

  Result<netio::ConnPtr> Open() override;
  // Client: a new request with these fields (":method", ":scheme", ":authority", ":path"
  // first); its body is the stream's writes.
  Result<H2StreamPtr> Request(const Headers& headers);
  // Server: the next request the peer opened.
  netio::Task<Result<H2StreamPtr>> AcceptRequest();
  // Ended, or the peer announced its end (GOAWAY): no new requests.
  bool Draining() const;

  netio::Task<Result<void>> StreamWrite(StreamStatePtr s, buf::Buffer payload) override;
  Result<void> StreamCloseWrite(const StreamStatePtr& s) override;
  void StreamClose(const StreamStatePtr& s) override;
  netio::Task<Result<Headers>> StreamHead(StreamStatePtr s);
  Result<void> StreamRespond(const StreamStatePtr& s, int status, const Headers& headers);
  netio::Task<void> StreamEnded(StreamStatePtr s);
  Headers StreamTrailers(const StreamStatePtr& s);

  // The library's callbacks (under mu_).
  struct Callbacks;

 private:
  void OnConsumedLocked(const StreamStatePtr& s, size_t n) override;
  void OnFailLocked() override;
  netio::ConnPtr WrapLocked(const StreamStatePtr& s) override;
  netio::Task<void> ReadLoop();
  netio::Task<void> WriteLoop();
  netio::Task<void> PingLoop();
  StreamStatePtr FindLocked(int32_t id) const;
  void ResumeLocked(const StreamStatePtr& s);
  void AppendControl(std::span<const std::byte> bytes);
  void FailH2Locked(std::string what, int code);
  void RecordGoaway(std::string_view what, uint32_t code);

  const H2Options options_;
  nghttp2_session* h2_ = nullptr;
  // Output the library produced, in order: control bytes gathered in pooled buffers, large
  // payloads in their own buffers.
  std::vector<buf::Buffer> out_;
  bool control_open_ = false;
  // The connection error a GOAWAY carried, sent or received: the session's end.
  std::optional<Error> goaway_;
  bool draining_ = false;
  // The health check: when the last frame arrived, and its wait.
  TimePoint last_frame_{};
  notify::WaitList ping_wake_;
};

// Starts an HTTP/2 session with these options over conn on executor.
Result<std::shared_ptr<H2Session>> StartHttp2(netio::ConnPtr conn, Role role, H2Options options,
                                              boost::asio::any_io_executor executor);

}  // namespace zelk::mux
