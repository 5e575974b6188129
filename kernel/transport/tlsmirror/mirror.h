// mirrorConn relays one carrier TLS session record by record between a client side and a
// server side: it learns the two handshake randoms and the selected cipher suite from the
// hellos, lets hooks see, drop or alter every record, merges the hidden records of a
// TLSMirror connection into each direction through an insertion queue, and falls back to a
// raw byte copy whenever a direction stops looking like TLS, so a connection that is not
// TLSMirror still reaches its destination unchanged.
//
// Per direction a worker reads the source and a writer writes the destination; the insertion
// queue is the only way to a destination once the writer runs. All tasks run on the strand
// that starts the mirror (the one that owns both connections). The mirror ends when its scope
// does: a read or write error, an alert written, the end of a raw copy, Close, or the end of
// the parent context; both connections are closed then.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/mekya/queue.h"
#include "kernel/transport/tlsmirror/config.h"
#include "kernel/transport/tlsmirror/record.h"

namespace zelk::tlsmirror {

// One entry of an insertion queue: a record, raw bytes, or the rest of the direction's input
// to copy raw before the mirror ends.
struct writeTask {
  std::optional<record> rec;
  Bytes raw;
  std::shared_ptr<net::BufferedReader> fallback;
  bool last = false;  // the source ended: the mirror closes once this is written
};

// An inbound hook sees a record read from a side: consumed (true) drops it; an error turns the
// direction into a raw copy. It runs on the direction's worker and may wait.
using messageHook = std::function<netio::Task<Result<bool>>(record* rec)>;
// A transmit hook sees a record about to be written; consumed drops it, an error ends the mirror.
using transmitHook = std::function<Result<bool>(record& rec)>;

enum class Direction { kC2S, kS2C };

class mirrorConn : public std::enable_shared_from_this<mirrorConn> {
 public:
  static constexpr size_t kInsertQueueCapacity = 100;

  static std::shared_ptr<mirrorConn> New(const Context& parent, netio::ConnPtr clientConn, netio::ConnPtr serverConn,
                                         messageHook onC2SMessage, messageHook onS2CMessage, const Config& config);
  ~mirrorConn();

  // Set before start.
  void SetTransmitHooks(transmitHook onC2SMessageTx, transmitHook onS2CMessageTx);
  void SetOnClose(std::function<void()> onClose);
  // Launches both workers on the executor (the strand of both connections) and arms the
  // close of both connections at the scope's end.
  void start(const boost::asio::any_io_executor& executor);

  // Before start there is no close watcher: the connections are closed here.
  void Close() {
    cancel_();
    if (!started_) closeScope();
  }
  // Ends the mirror once the writer of `direction` has written everything queued for it (or
  // after kDrainLimit): the hidden bytes of a closing connection still reach the peer.
  void CloseAfterDrain(Direction direction);
  static constexpr Duration kDrainLimit = std::chrono::seconds(5);

  const Context& ctx() const { return ctx_; }
  // Closed when the scope ends.
  const std::shared_ptr<notify::Signal>& Done() const { return done_; }
  const std::shared_ptr<notify::Signal>& Ready(Direction d) const {
    return d == Direction::kC2S ? c2s_ready_ : s2c_ready_;
  }
  const netio::ConnPtr& ClientConn() const { return client_conn_; }
  const netio::ConnPtr& ServerConn() const { return server_conn_; }

  // Both randoms, client first; "tlsmirror: handshake random is not ready" before both hellos.
  Result<std::pair<Random, Random>> handshakeRandom() const;
  // 8 when the server hello selected an explicit-nonce suite, else 0; waits for the server
  // hello (0 when the mirror ends first).
  netio::Task<size_t> explicitNonceOverhead();

  // Queues a record for the server side (C2S) or the client side (S2C), waiting for room.
  // Fails with what ended the wait: the end of ctx or of the mirror (their errors), the
  // deadline signal ("i/o timeout").
  netio::Task<Result<void>> Insert(Direction direction, record rec, Context ctx,
                                   std::shared_ptr<notify::Signal> deadline);

 private:
  mirrorConn() = default;

  // The end of the scope: the close hook, both connections, then Done. On the strand, or by
  // the last owner; once.
  void closeScope();
  static netio::Task<void> worker(std::shared_ptr<mirrorConn> self, Direction direction);
  static netio::Task<void> recordWriter(std::shared_ptr<mirrorConn> self, Direction direction);
  // Reads and examines the first record; none when the direction already fell back or ended.
  struct Capture;
  static netio::Task<std::optional<Capture>> captureFirstHandshakeRecord(std::shared_ptr<mirrorConn> self,
                                                                         netio::ConnPtr src, netio::ConnPtr dst);
  static netio::Task<void> fallbackDirectCopy(std::shared_ptr<mirrorConn> self, netio::ConnPtr dst, Bytes held,
                                              std::shared_ptr<net::BufferedReader> rest);
  static netio::Task<void> fallbackQueuedCopy(std::shared_ptr<mirrorConn> self, Direction direction,
                                              std::optional<record> rec, std::shared_ptr<net::BufferedReader> rest);
  // The source of the direction ended: its unread bytes are queued as the last write.
  static netio::Task<void> queueLast(std::shared_ptr<mirrorConn> self, Direction direction,
                                     std::shared_ptr<net::BufferedReader> ended);
  // Publishes what the hello of the direction told; false when it cannot be analysed.
  bool analyseFirstRecord(Direction direction, const record& first);
  void fillExplicitNonce(Direction direction, record& rec);
  mekya::WaitQueue<writeTask>& queue(Direction d) { return d == Direction::kC2S ? *c2s_insert_ : *s2c_insert_; }

  Context ctx_;
  CancelFunc cancel_;
  netio::ConnPtr client_conn_, server_conn_;
  messageHook on_c2s_message_, on_s2c_message_;
  transmitHook on_c2s_message_tx_, on_s2c_message_tx_;
  std::unique_ptr<mekya::WaitQueue<writeTask>> c2s_insert_, s2c_insert_;
  std::shared_ptr<notify::Signal> c2s_ready_ = notify::Signal::Make();
  std::shared_ptr<notify::Signal> s2c_ready_ = notify::Signal::Make();
  std::shared_ptr<notify::Signal> explicit_ready_ = notify::Signal::Make();
  std::shared_ptr<notify::Signal> done_ = notify::Signal::Make();
  std::shared_ptr<notify::Signal> c2s_drain_ = notify::Signal::Make();
  std::shared_ptr<notify::Signal> s2c_drain_ = notify::Signal::Make();
  std::atomic<bool> c2s_writer_started_{false}, s2c_writer_started_{false};
  std::mutex drain_mu_;
  TimerHandle drain_limit_;
  std::function<void()> on_close_;
  boost::asio::any_io_executor executor_;
  AfterFuncStop watch_;  // the close watcher
  bool started_ = false;
  bool scope_closed_ = false;  // on the strand, or by the last owner

  mutable std::shared_mutex random_mu_;
  Random client_random_{}, server_random_{};
  bool client_random_ready_ = false, server_random_ready_ = false;
  bool tls12_explicit_ = false;

  std::set<uint16_t> explicit_suites_;
  // Touched only by the writer of each direction.
  explicitNonceGenerator c2s_explicit_nonce_, s2c_explicit_nonce_;
};

Error ErrHandshakeRandomNotReady();

}  // namespace zelk::tlsmirror
