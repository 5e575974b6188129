// A multiplexed session over one underlying connection in the smux or yamux framing: many
// streams, each a netio::Conn with half-close and deadlines. The session's reader and writer
// tasks run on the executor it is started on (the owner of the underlying connection); the
// streams may be used from any task. A frame the framing cannot recover from (an unknown
// version or type, a stream that ends inside a frame) ends the session, and every stream's
// next operation fails with that error; a fault that concerns one stream (data for a stream
// that is gone, a yamux window overrun) touches that stream only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/transport/mux/frame.h"
#include "kernel/transport/mux/handshake.h"

namespace zelk::mux {

enum class Role { kClient, kServer };

class Session {
 public:
  virtual ~Session() = default;
  // A new outgoing stream; its SYN is queued at once.
  virtual Result<netio::ConnPtr> Open() = 0;
  // The same with bytes in the opening frame, for framings whose opening carries them (the
  // Sudoku framing); the others refuse a non-empty payload.
  virtual Result<netio::ConnPtr> OpenWith(std::span<const std::byte> payload) {
    if (!payload.empty()) return Fail(Error("mux: this framing opens streams without a payload"));
    return Open();
  }
  // The next stream the peer opened.
  virtual netio::Task<Result<netio::ConnPtr>> Accept() = 0;
  // Ends the session: the underlying connection is closed and every stream fails.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // The error that ended the session, once it ended.
  virtual std::optional<Error> Err() const = 0;
  // Streams open on the session (either side's).
  virtual size_t NumStreams() const = 0;
};

using SessionPtr = std::shared_ptr<Session>;

// Starts the reader and writer tasks of a session over `conn` on `executor`: the smux or yamux
// framing, or HTTP/2 streams (h2mux).
SessionPtr StartSession(netio::ConnPtr conn, Framing framing, Role role, boost::asio::any_io_executor executor);
// As StartSession, numbering this side's streams from first_id on (in steps of two), for
// peers that expect the ids of another smux client (which starts at 3).
SessionPtr StartSessionFrom(netio::ConnPtr conn, Framing framing, Role role, boost::asio::any_io_executor executor,
                            uint32_t first_id);
// A session of the Sudoku framing: the client opens streams (ids 1, 2, 3...) with a payload,
// which the server's accepted stream reads first; an empty data frame goes out after every
// keep_alive of silence (zero: none).
SessionPtr StartSudokuSession(netio::ConnPtr conn, Role role, boost::asio::any_io_executor executor,
                              Duration keep_alive = std::chrono::seconds(15));

// The tunable part of an smux session. Version 2 adds a receive window per stream that the
// reader announces with UPD frames; version 1 only holds back the whole session. With a
// keep-alive interval the session sends a NOP at every interval and ends when nothing at all
// came from the peer for the keep-alive timeout.
struct SmuxSettings {
  uint8_t version = smux::kVersion;
  // Largest payload of one frame written.
  uint32_t max_frame = kMaxFramePayload;
  // Received and unread data of all streams at which the session stops reading.
  size_t receive_buffer = 4 << 20;
  // Version 2: the window announced for each stream.
  size_t stream_buffer = 1 << 20;
  Duration keep_alive_interval{};
  Duration keep_alive_timeout{};
};

// The checks smux peers make of their settings, with their texts.
Result<void> VerifySmuxSettings(const SmuxSettings& s);

// An smux session with these settings (checked by the caller); first_id 0 as StartSession.
SessionPtr StartSmuxSession(netio::ConnPtr conn, Role role, boost::asio::any_io_executor executor,
                            const SmuxSettings& settings, uint32_t first_id = 0);
Result<SessionPtr> StartH2Session(netio::ConnPtr conn, Role role, boost::asio::any_io_executor executor);
// The session of a protocol on the awaiting task's executor.
netio::Task<Result<SessionPtr>> Start(netio::ConnPtr conn, Protocol protocol, Role role);

}  // namespace zelk::mux
