// The h2mux session: every stream is an HTTP/2 stream (a POST whose request and response
// bodies carry the two directions) over one connection, framed and flow-controlled by
// libnghttp2. The HTTP/2 state is touched only under the session's mutex; the library's
// windows are opened as the streams' readers consume, so a slow reader holds back its own
// stream only.
#pragma once

#include <vector>

#include "kernel/transport/mux/session_base.h"

struct nghttp2_session;

namespace zelk::mux {

class H2Session final : public SessionBase {
 public:
  H2Session(netio::ConnPtr conn, Role role);
  ~H2Session() override;

  Result<void> Init();
  void Run(boost::asio::any_io_executor executor);

  Result<netio::ConnPtr> Open() override;
  netio::Task<Result<void>> StreamWrite(StreamStatePtr s, buf::Buffer payload) override;
  Result<void> StreamCloseWrite(const StreamStatePtr& s) override;
  void StreamClose(const StreamStatePtr& s) override;

  // The library's callbacks (under mu_).
  struct Callbacks;

 private:
  void OnConsumedLocked(const StreamStatePtr& s, size_t n) override;
  netio::Task<void> ReadLoop();
  netio::Task<void> WriteLoop();
  StreamStatePtr FindLocked(int32_t id) const;
  void ResumeLocked(const StreamStatePtr& s);
  void AppendControl(std::span<const std::byte> bytes);
  void FailH2Locked(std::string what, int code);

  nghttp2_session* h2_ = nullptr;
  // Output the library produced, in order: control bytes gathered in pooled buffers, large
  // payloads in their own buffers.
  std::vector<buf::Buffer> out_;
  bool control_open_ = false;
};

}  // namespace zelk::mux
