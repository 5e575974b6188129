// An AnyTLS session: many streams over one carrier (a TLS connection), in frames. The client
// sends its settings (protocol version 2, metadata, the MD5 of its padding scheme) held back
// with its first stream's opening so they leave with the first data, and pads its first writes
// to the sizes of its padding scheme; the server answers with its own scheme when the MD5
// differs, with its settings to version 2 clients, and reports each stream's outcome to them.
//
// The carrier is read by the receive loop and written under one lock, both on the session's
// strand; streams are used from any task. The receive loop hands each stream's data over
// through an in-memory pipe and waits until the stream's reader has taken it, so a stream that
// is not read holds up the session.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/transport/anytls/padding.h"

namespace zelk::anytls {

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Stream final : public netio::Conn {
 public:
  Stream(uint32_t id, SessionPtr session);
  ~Stream() override;

  // After the stream closed, the close's error once the data before it has been read.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // One carrier write however large; "i/o timeout" after the write deadline.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  // Tells the peer (StreamClose) unless the stream had closed already.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;
  Result<void> SetReadDeadline(TimePoint t) override { return pipe_r_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override;

  // The outcome report to a version 2 client, sent once by the first of the two.
  netio::Task<Result<void>> HandshakeSuccess();
  netio::Task<Result<void>> HandshakeFailure(Error err);

  uint32_t ID() const { return id_; }
  // Run once when the stream closes by either side (the pool's stream-end action).
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  // Closed by the peer or with the session: no frame is sent.
  void CloseLocally();
  // Closed here with err: StreamClose to the peer; dieErr once closed before.
  Result<void> CloseWithError(Error err, bool sendClose = true);
  bool MarkDead(Error err);
  void RunDieHook();

  const uint32_t id_;
  SessionPtr session_;
  netio::ConnPtr pipe_r_, pipe_w_;
  std::mutex mu_;
  bool dead_ = false;
  std::optional<Error> die_err_;
  std::function<void()> die_hook_;
  TimePoint write_deadline_{};
  std::atomic<bool> reported_{false};
};
using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using NewStreamFunc = std::function<netio::Task<void>(StreamPtr)>;

  // strand: where the carrier is read and written.
  static SessionPtr NewClient(netio::ConnPtr conn, PaddingRefPtr padding, std::string clientMetadata,
                              boost::asio::any_io_executor strand);
  static SessionPtr NewServer(netio::ConnPtr conn, PaddingRefPtr padding, NewStreamFunc onNewStream,
                              boost::asio::any_io_executor strand);
  ~Session();

  // Client: queues the settings and starts the receive loop, then returns. Server: runs the
  // receive loop until the session ends.
  netio::Task<void> Run();
  bool IsClosed() const { return closed_.load(); }
  // The carrier's close result; "io: read/write on closed pipe" when closed before.
  Result<void> Close();
  // Client side: the next stream.
  netio::Task<Result<StreamPtr>> OpenStream();

  void SetDieHook(std::function<void()> hook);
  uint64_t seq = 0;
  TimePoint idleSince{};  // kept by the pool under its lock
  uint8_t PeerVersion() const { return peer_version_.load(); }

 private:
  friend class Stream;
  Session(netio::ConnPtr conn, PaddingRefPtr padding, bool client, boost::asio::any_io_executor strand);

  netio::Task<Result<void>> RecvLoop();
  netio::Task<Result<void>> HandleFrame(const struct RawHeader& h, std::vector<std::byte>& payload);
  netio::Task<Result<size_t>> WriteControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload);
  netio::Task<Result<size_t>> WriteDataFrame(uint32_t sid, std::span<const std::byte> data);
  // Under the write lock, on the strand: held while buffering, padded while sending padding.
  netio::Task<Result<size_t>> WriteConn(std::vector<std::byte> b);
  netio::Task<Result<size_t>> WritePadded(std::vector<std::byte> b);
  netio::Task<Result<void>> StreamClosed(uint32_t sid);
  void StartStream(StreamPtr s);
  void ArmOpenCheck();
  void CancelOpenCheck();

  netio::ConnPtr conn_;
  PaddingRefPtr padding_;
  const bool client_;
  const boost::asio::any_io_executor strand_;
  AsyncMutex conn_mu_;
  // Writer state, under conn_mu_.
  bool buffering_ = false;
  std::vector<std::byte> buffer_;
  bool send_padding_ = false;
  uint32_t pkt_counter_ = 0;

  std::mutex streams_mu_;
  std::map<uint32_t, StreamPtr> streams_;
  std::atomic<uint32_t> stream_id_{0};
  std::atomic<bool> closed_{false};
  std::mutex hook_mu_;
  std::function<void()> die_hook_;
  std::mutex syn_mu_;
  std::optional<TimerHandle> syn_done_;
  std::atomic<uint8_t> peer_version_{0};
  bool settings_received_ = false;  // server; the receive loop's
  std::string client_metadata_;
  NewStreamFunc on_new_stream_;
};

}  // namespace zelk::anytls
