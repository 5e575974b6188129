// Reading the server's control messages after a renegotiation: a push reply the server sends
// on its own (a new token, peer id or cipher) is taken with at most two short reads; a
// continued reply (push-continuation 2) is read until its last part or its deadline, and an
// AUTH_PENDING notice moves that deadline to the end of the pending time.
#pragma once

#include <array>
#include <optional>

#include "kernel/common/context/context.h"
#include "kernel/transport/openvpn/link.h"
#include "kernel/transport/openvpn/push.h"

namespace zelk::transport::openvpn {

// The TLS plaintext stream that control messages arrive on; its deadlines are those of the
// control channel below it.
class ControlMessageConn {
 public:
  virtual ~ControlMessageConn() = default;
  virtual Task<Result<Bytes>> Read(Context ctx) = 0;
  virtual void SetDeadline(TimePoint t) = 0;  // reads and writes
  virtual void SetReadDeadline(TimePoint t) = 0;
};

struct TokenPushRead {
  std::optional<PushReply> reply;
  Bytes rest;
};

// Reads bounded by ctx and the connection's deadlines. times: the continuation deadline, the auth-pending anchor and
// the fallback wait deadline (each may be unset). Fails with the control messages' errors, "openvpn TLS control buffer
// exceeds %d bytes" and read errors other than timeouts.
Task<Result<TokenPushRead>> readTokenPushReply(Context ctx, ControlMessageConn& conn, Bytes buffered,
                                               std::array<TimePoint, 3> times);

}  // namespace zelk::transport::openvpn
