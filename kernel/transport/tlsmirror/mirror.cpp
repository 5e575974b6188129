/*
 * Relays two connections as TLS records, with one reading and one writing coroutine per direction
 * joined by a bounded queue. Each worker forwards the first record itself, takes the hello's facts
 * from it, and only then starts its writer, so a destination has one writing task at a time.
 * Records from Insert enter the same queue and so land between whole carrier records, never inside
 * one. A direction that can no longer be followed as TLS is copied raw: straight to the
 * destination before its writer exists, through the queue afterwards. Errors and stream ends lead
 * to Close, and the single run of closeScope then ends both directions.
 */
#include "kernel/transport/tlsmirror/mirror.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

#include <algorithm>

namespace zelk::tlsmirror {

struct mirrorConn::Capture {
  record first;
  Bytes held;  // the part of the first record not forwarded yet
  std::shared_ptr<net::BufferedReader> rest;
};

Error ErrHandshakeRandomNotReady() { return Error("tlsmirror: handshake random is not ready"); }

std::shared_ptr<mirrorConn> mirrorConn::New(const Context& parent, netio::ConnPtr clientConn, netio::ConnPtr serverConn,
                                            messageHook onC2SMessage, messageHook onS2CMessage, const Config& config) {
  // The constructor is private, out of reach of make_shared. Shared ownership is required all the
  // same, since start and CloseAfterDrain take weak or shared references to the mirror itself.
  std::shared_ptr<mirrorConn> m(new mirrorConn());
  std::tie(m->ctx_, m->cancel_) = WithCancel(parent);
  m->client_conn_ = std::move(clientConn);
  m->server_conn_ = std::move(serverConn);
  m->on_c2s_message_ = std::move(onC2SMessage);
  m->on_s2c_message_ = std::move(onS2CMessage);
  m->explicit_suites_ = {config.ExplicitNonceCipherSuites.begin(), config.ExplicitNonceCipherSuites.end()};
  m->c2s_insert_ = std::make_unique<mekya::WaitQueue<writeTask>>(kInsertQueueCapacity);
  m->s2c_insert_ = std::make_unique<mekya::WaitQueue<writeTask>>(kInsertQueueCapacity);
  return m;
}

mirrorConn::~mirrorConn() {
  // The last owner closes what the watcher would have: nothing is posted to a strand that
  // may have gone with its event loop.
  watch_();
  cancel_();
  // Does nothing when the scope was already closed. A mirror that never started does not touch its
  // connections here; in that state only Close closes them.
  if (started_) closeScope();
  std::lock_guard lock(drain_mu_);
  drain_limit_.Stop();
}

void mirrorConn::SetTransmitHooks(transmitHook onC2SMessageTx, transmitHook onS2CMessageTx) {
  on_c2s_message_tx_ = std::move(onC2SMessageTx);
  on_s2c_message_tx_ = std::move(onS2CMessageTx);
}

void mirrorConn::SetOnClose(std::function<void()> onClose) { on_close_ = std::move(onClose); }

void mirrorConn::start(const boost::asio::any_io_executor& executor) {
  executor_ = executor;
  // From here on Close only cancels the context and leaves the closing of the connections to the
  // watcher armed below.
  started_ = true;
  // The close watcher: both connections go when the scope ends, which wakes every task. The
  // scope may end on any thread: the close runs on the connections' strand and holds the
  // mirror only weakly, so the ending thread never ends up the last owner of either.
  watch_ = ctx_.AfterFunc([weak = weak_from_this(), executor] {
    boost::asio::dispatch(executor, [weak] {
      if (auto self = weak.lock()) self->closeScope();
    });
  });
  // Each worker holds a strong reference and hands one to its writer, so the mirror lives until
  // its coroutines have returned, even if its creator lets go of it at once.
  auto self = shared_from_this();
  boost::asio::co_spawn(executor, worker(self, Direction::kC2S), boost::asio::detached);
  boost::asio::co_spawn(executor, worker(self, Direction::kS2C), boost::asio::detached);
}

// The exchange lets the watcher, Close and the destructor all come here while the body runs once.
// Done closes last: whoever wakes on it finds the close hook run and both connections already told
// to close.
void mirrorConn::closeScope() {
  if (std::exchange(scope_closed_, true)) return;
  if (on_close_) on_close_();
  (void)client_conn_->Close();
  (void)server_conn_->Close();
  done_->Close();
}

// Closing the drain signal does not stop the writer at once: its Pop goes on handing out queued
// tasks and reports the end only when none are left, and the writer then closes the mirror.
void mirrorConn::CloseAfterDrain(Direction direction) {
  const bool c2s = direction == Direction::kC2S;
  (c2s ? c2s_drain_ : s2c_drain_)->Close();
  // Without a writer nothing queued can go out.
  if (!(c2s ? c2s_writer_started_ : s2c_writer_started_).load()) {
    Close();
    return;
  }
  std::lock_guard lock(drain_mu_);
  // One timer serves both directions, and a repeated call keeps the first limit, so asking again
  // cannot put off the end.
  if (drain_limit_.Pending()) return;
  drain_limit_ = AfterFunc(kDrainLimit, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Close();
  });
}

// The two workers publish the randoms separately. Reading both flags and both values under one
// lock means a caller gets a complete pair or the error.
Result<std::pair<Random, Random>> mirrorConn::handshakeRandom() const {
  std::shared_lock lock(random_mu_);
  if (!client_random_ready_ || !server_random_ready_) return Fail(ErrHandshakeRandomNotReady());
  return std::pair{client_random_, server_random_};
}

netio::Task<size_t> mirrorConn::explicitNonceOverhead() {
  if (!explicit_ready_->Closed()) (void)co_await notify::WaitAny({explicit_ready_, done_});
  // The wait may have ended because the mirror did, so the signal is tested again. A server hello
  // that could not be parsed never closes it, and callers then wait until the mirror ends and get
  // 0.
  if (!explicit_ready_->Closed()) co_return 0;
  std::shared_lock lock(random_mu_);
  co_return tls12_explicit_ ? 8 : 0;
}

netio::Task<Result<void>> mirrorConn::Insert(Direction direction, record rec, Context ctx,
                                             std::shared_ptr<notify::Signal> deadline) {
  writeTask task;
  task.rec = std::move(rec);
  mekya::Until until{ctx, std::move(deadline), done_, std::nullopt};
  switch (co_await queue(direction).Push(std::move(task), until)) {
    case mekya::WaitEnd::kItem:
      co_return Result<void>{};
    case mekya::WaitEnd::kDeadline:
      co_return Fail(ErrTimeout());
    case mekya::WaitEnd::kGone:
      co_return Fail(ctx_.Err().value_or(ErrCanceled()));
    default:
      co_return Fail(ctx.Err().value_or(ErrCanceled()));
  }
}

// Reads until the first record is complete, passing on incomplete parts as they arrive; forwarded
// counts the bytes already sent, so none goes out twice. Example: a first read of 3 bytes is sent
// on at once. If the next read brings have to 527 and the record is 5 + 512 = 517 bytes long, held
// gets bytes 3 to 516 and rest starts with the 10 bytes after them.
netio::Task<std::optional<mirrorConn::Capture>> mirrorConn::captureFirstHandshakeRecord(
    std::shared_ptr<mirrorConn> self, netio::ConnPtr src, netio::ConnPtr dst) {
  Bytes buf(kMirrorBufferSize);
  size_t have = 0, forwarded = 0;
  for (;;) {
    auto n = co_await src->Read(std::as_writable_bytes(std::span(buf).subspan(have)));
    if (!n) {
      self->Close();
      co_return std::nullopt;
    }
    have += *n;
    auto examined = peekFirstHandshakeRecord(std::span(buf).first(have));
    if (!examined) {
      // Not TLS: everything goes on as it came.
      auto rest = std::make_shared<net::BufferedReader>(src, kMirrorBufferSize);
      co_await fallbackDirectCopy(self, dst, Bytes(buf.begin() + long(forwarded), buf.begin() + long(have)), rest);
      co_return std::nullopt;
    }
    if (*examined == FirstRecord::kNeedMore) {
      // The first record streams through while it is still incomplete.
      if (!co_await writeRawFlush(dst, std::span(buf).subspan(forwarded, have - forwarded))) {
        self->Close();
        co_return std::nullopt;
      }
      forwarded = have;
      continue;
    }
    Capture c{FirstRecordOf(std::span(buf).first(have)), {}, nullptr};
    const size_t end = kRecordHeaderLen + c.first.fragment().size();
    if (forwarded < end) c.held.assign(buf.begin() + long(forwarded), buf.begin() + long(end));
    // Earlier reads all ended inside the record, so forwarded < end.
    c.rest = std::make_shared<net::BufferedReader>(src, std::as_bytes(std::span(buf).subspan(end, have - end)),
                                                   kMirrorBufferSize);
    co_return c;
  }
}

// For use only before the direction's writer starts, as it writes to the destination directly. The
// held bytes precede the reader's in the stream and must go first. The end of this copy, or an
// error in it, ends the other direction too.
netio::Task<void> mirrorConn::fallbackDirectCopy(std::shared_ptr<mirrorConn> self, netio::ConnPtr dst, Bytes held,
                                                 std::shared_ptr<net::BufferedReader> rest) {
  if (co_await writeRawFlush(dst, held)) (void)co_await copyFlush(dst, std::move(rest));
  self->Close();
}

// The record and the reader travel in one task, so no inserted record can come between them, and
// everything queued earlier still goes out first. The caller must not read from the reader again:
// the writer now owns the rest of the input.
netio::Task<void> mirrorConn::fallbackQueuedCopy(std::shared_ptr<mirrorConn> self, Direction direction,
                                                 std::optional<record> rec, std::shared_ptr<net::BufferedReader> rest) {
  writeTask task;
  task.rec = std::move(rec);
  task.fallback = std::move(rest);
  mekya::Until until{self->ctx_, nullptr, nullptr, std::nullopt};
  if (co_await self->queue(direction).Push(std::move(task), until) != mekya::WaitEnd::kItem) self->Close();
}

// If a side ends after 300 bytes of a longer record, those 300 bytes are still in the reader's
// buffer. They are copied into the task as raw bytes, since they do not form a record.
netio::Task<void> mirrorConn::queueLast(std::shared_ptr<mirrorConn> self, Direction direction,
                                        std::shared_ptr<net::BufferedReader> ended) {
  writeTask task;
  const auto rest = ended->BufferedBytes();
  task.raw.assign(reinterpret_cast<const uint8_t*>(rest.data()),
                  reinterpret_cast<const uint8_t*>(rest.data()) + rest.size());
  task.last = true;
  mekya::Until until{self->ctx_, nullptr, nullptr, std::nullopt};
  if (co_await self->queue(direction).Push(std::move(task), until) != mekya::WaitEnd::kItem) self->Close();
}

bool mirrorConn::analyseFirstRecord(Direction direction, const record& first) {
  if (direction == Direction::kC2S) {
    auto random = ClientHelloRandom(first.fragment());
    if (!random) return false;
    std::unique_lock lock(random_mu_);
    client_random_ = *random;
    client_random_ready_ = true;
    return true;
  }
  auto hello = ParseServerHello(first.fragment());
  if (!hello) return false;
  {
    std::unique_lock lock(random_mu_);
    server_random_ = hello->random;
    server_random_ready_ = true;
    tls12_explicit_ = explicit_suites_.contains(hello->cipherSuite);
  }
  // Closed only after tls12_explicit_ is set, so whoever wakes on the signal reads the final
  // answer.
  explicit_ready_->Close();
  return true;
}

netio::Task<void> mirrorConn::worker(std::shared_ptr<mirrorConn> self, Direction direction) {
  const bool c2s = direction == Direction::kC2S;
  netio::ConnPtr src = c2s ? self->client_conn_ : self->server_conn_;
  netio::ConnPtr dst = c2s ? self->server_conn_ : self->client_conn_;
  auto captured = co_await captureFirstHandshakeRecord(self, src, dst);
  if (!captured) co_return;
  auto reader = captured->rest;
  if (!self->analyseFirstRecord(direction, captured->first)) {
    co_await fallbackDirectCopy(self, dst, std::move(captured->held), reader);
    co_return;
  }
  // The server hello is always forwarded; its hook only looks (enrollment registration).
  if (!c2s && self->on_s2c_message_) {
    if (!co_await self->on_s2c_message_(&captured->first)) {
      co_await fallbackDirectCopy(self, dst, std::move(captured->held), reader);
      co_return;
    }
  }
  if (!co_await writeRawFlush(dst, captured->held)) {
    self->Close();
    co_return;
  }
  (c2s ? self->c2s_writer_started_ : self->s2c_writer_started_).store(true);
  // Records inserted before this point have been waiting in the queue. Starting the writer only
  // after the held bytes are out keeps them from splitting the hello.
  boost::asio::co_spawn(self->executor_, recordWriter(self, direction), boost::asio::detached);

  const messageHook& hook = c2s ? self->on_c2s_message_ : self->on_s2c_message_;
  bool afterCCS = false;
  while (!self->ctx_.Done()) {
    auto rec = co_await readRecord(reader);
    if (!rec) {
      // A record too large for TLS is not a reason to stop: the rest goes on raw. Otherwise the
      // side is gone (a closed stream is never read again): what arrived of a last record goes
      // out behind the queued ones, then the mirror ends.
      if (rec.error() == ErrRecordTooLarge()) {
        co_await fallbackQueuedCopy(self, direction, std::nullopt, reader);
      } else {
        co_await queueLast(self, direction, reader);
      }
      co_return;
    }
    // Copied now because Insert takes the record away by move, while the type is still needed at
    // the end of the pass.
    const uint8_t type = rec->recordType;
    // afterCCS is set only in explicit-nonce sessions, where an encrypted fragment begins with its
    // 8-byte nonce. The first one must be all zero: a nonce of 1, or a fragment of 7 bytes, sends
    // the direction to the raw copy.
    if (type == kRecordHandshake && afterCCS) {
      auto f = rec->fragment();
      if (f.size() < 8 || std::any_of(f.begin(), f.begin() + 8, [](uint8_t b) { return b != 0; })) {
        co_await fallbackQueuedCopy(self, direction, std::optional<record>(std::move(*rec)), reader);
        co_return;
      }
    }
    // Until the server hello is parsed it is unknown whether the session uses explicit nonces, so
    // what follows this record could not be judged.
    if (c2s && type == kRecordChangeCipherSpec && !self->explicit_ready_->Closed()) {
      co_await fallbackQueuedCopy(self, direction, std::optional<record>(std::move(*rec)), reader);
      co_return;
    }
    if (hook) {
      auto consumed = co_await hook(&*rec);
      if (!consumed) {
        co_await fallbackQueuedCopy(self, direction, std::optional<record>(std::move(*rec)), reader);
        co_return;
      }
      // A dropped record changes neither afterCCS nor the ready signal.
      if (*consumed) continue;
    }
    if (!co_await self->Insert(direction, std::move(*rec), self->ctx_, nullptr)) {
      self->Close();
      co_return;
    }
    bool explicitSession;
    {
      std::shared_lock lock(self->random_mu_);
      explicitSession = self->tls12_explicit_;
    }
    if (type == kRecordChangeCipherSpec && explicitSession) {
      afterCCS = true;
      continue;
    }
    // In an explicit-nonce session, ChangeCipherSpec sets afterCCS and the encrypted handshake
    // record after it makes the direction ready. In other sessions the first application data
    // record does. The flag covers just the one record that follows.
    if (type == kRecordApplicationData || (type == kRecordHandshake && afterCCS)) self->Ready(direction)->Close();
    afterCCS = false;
  }
}

// Numbers inserted records as they are written, not as they are queued, so the nonces follow the
// order on the wire. The first 8 bytes of the fragment are overwritten: whoever builds the record
// must leave them free, as explicitNonceOverhead tells. Carrier records keep their own nonce.
void mirrorConn::fillExplicitNonce(Direction direction, record& rec) {
  if (!rec.inserted || rec.fragment().size() < 8 || !explicit_ready_->Closed()) return;
  if (rec.recordType != kRecordAlert && rec.recordType != kRecordApplicationData) return;
  {
    std::shared_lock lock(random_mu_);
    if (!tls12_explicit_) return;
  }
  const auto& n = (direction == Direction::kC2S ? c2s_explicit_nonce_ : s2c_explicit_nonce_).Next();
  std::copy(n.begin(), n.end(), rec.fragment().begin());
}

netio::Task<void> mirrorConn::recordWriter(std::shared_ptr<mirrorConn> self, Direction direction) {
  const bool c2s = direction == Direction::kC2S;
  netio::ConnPtr dst = c2s ? self->server_conn_ : self->client_conn_;
  const transmitHook& tx = c2s ? self->on_c2s_message_tx_ : self->on_s2c_message_tx_;
  // The third signal is the drain, not done_: the writer must outlive a request to close until its
  // queue is empty. The end of the context stops it at once.
  mekya::Until until{self->ctx_, nullptr, c2s ? self->c2s_drain_ : self->s2c_drain_, std::nullopt};
  for (;;) {
    auto [end, task] = co_await self->queue(direction).Pop(until);
    if (end != mekya::WaitEnd::kItem) {
      // A drain asked for by a closing connection is complete once nothing is left.
      if (end == mekya::WaitEnd::kGone) self->Close();
      co_return;
    }
    if (task->rec) {
      record& rec = *task->rec;
      self->fillExplicitNonce(direction, rec);
      // The hook runs after the nonce is filled in, so it sees the fragment with its final nonce.
      if (tx) {
        auto consumed = tx(rec);
        if (!consumed) {
          self->Close();
          co_return;
        }
        if (*consumed) continue;
      }
      if (!co_await writeRecord(dst, &rec)) {
        self->Close();
        co_return;
      }
      // An alert in either direction ends the whole mirror.
      if (rec.recordType == kRecordAlert) {
        self->Close();
        co_return;
      }
    }
    if (!task->raw.empty() && !co_await writeRawFlush(dst, task->raw)) {
      self->Close();
      co_return;
    }
    // Worked out before the reader is moved out of the task, since an emptied pointer would no
    // longer mark this task as the last one.
    const bool ends = task->fallback || task->last;
    if (task->fallback) (void)co_await copyFlush(dst, std::move(task->fallback));
    if (ends) {
      self->Close();
      co_return;
    }
  }
}

}  // namespace zelk::tlsmirror
