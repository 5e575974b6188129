/*
 * Makes a byte-stream connection out of separate HTTP requests. sessionCore runs two tasks: the
 * pull loop repeats GET requests and queues what their bodies bring for read, while the push loop
 * gathers written blocks into batches and uploads them as numbered POST requests. The signal
 * closed_ ends both tasks and the waiting users, whereas write_closed_ only makes the push loop
 * drain its queue and send the fin. newSessionTunnelConn starts the tasks before the handshake,
 * which runs over the same connection, and wraps the result so that WaitTunnelReady can reach the
 * session's readiness.
 */
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_conn.h"

#include <atomic>
#include <cstring>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/runtime/timer.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_retry.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::sudoku::httpmask {
namespace {

using Block = std::vector<std::byte>;
using SignalPtr = std::shared_ptr<notify::Signal>;

// Counts blocks, not bytes: a full receive queue in stream mode can hold 64 reads of up to 32768
// bytes, which is 2 MiB.
constexpr size_t kQueueBlocks = 64;
constexpr milliseconds kFlushInterval(5);
constexpr size_t kStreamBatchLimit = 262144;
// Poll batches have two limits. Four full pieces reach the raw one at about 87 KB of text, but
// one-byte pieces take five characters each and reach the encoded one first.
constexpr size_t kPollBatchRaw = 65536;
constexpr size_t kPollBatchEncoded = 131072;
constexpr size_t kPollLineRaw = 16384;
constexpr auto kUploadAttemptTimeout = std::chrono::seconds(20);
constexpr size_t kReplyDiscard = 4096;
constexpr size_t kStreamPullRead = 32768;
constexpr milliseconds kEmptyPullPause(25);
constexpr size_t kPollLineLimit = 65536;

// A queue of whole blocks, bounded to 64: putters wait for room, takers for a block; either
// wait ends early when one of the given signals is raised.
class blockQueue {
 public:
  // False when a signal was raised first (the block is dropped).
  netio::Task<bool> put(Block b, const std::vector<SignalPtr>& stops) {
    // The waker is registered under the lock that found the queue full, so room made in between
    // cannot be missed. The block is moved only once there is room and survives each round of
    // waiting.
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (q_.size() < kQueueBlocks) {
          q_.push_back(std::move(b));
          // All takers wake and look again; those that find the queue empty go back to waiting.
          takers_.WakeAll();
          co_return true;
        }
        putters_.Add(w, 0);
      }
      const int i = co_await waitOn(w, stops);
      if (i != 0) co_return false;
    }
  }
  std::optional<Block> tryTake() {
    std::lock_guard lock(mu_);
    if (q_.empty()) return std::nullopt;
    Block b = std::move(q_.front());
    q_.pop_front();
    putters_.WakeAll();
    return b;
  }
  // 0 with a block in out, else 1 + the index of the raised signal (or kCanceled).
  netio::Task<int> take(Block& out, const std::vector<SignalPtr>& stops) {
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        // The queue is looked at before the signals, so blocks already queued are still handed out
        // after a signal has been raised.
        if (!q_.empty()) {
          out = std::move(q_.front());
          q_.pop_front();
          putters_.WakeAll();
          co_return 0;
        }
        takers_.Add(w, 0);
      }
      const int i = co_await waitOn(w, stops);
      if (i != 0) co_return i;
    }
  }

 private:
  // Result 0 is left for a wake from the queue, which is why signals count from 1. The waker is
  // taken off every list whatever woke it, so none keeps a stale entry.
  netio::Task<int> waitOn(const std::shared_ptr<notify::Waker>& w, const std::vector<SignalPtr>& stops) {
    for (size_t i = 0; i < stops.size(); ++i) stops[i]->Subscribe(w, int(i) + 1);
    const int i = co_await w->Wait();
    for (const auto& s : stops) s->Unsubscribe(w.get());
    std::lock_guard lock(mu_);
    takers_.Remove(w.get());
    putters_.Remove(w.get());
    co_return i;
  }

  std::mutex mu_;
  std::deque<Block> q_;
  notify::WaitList takers_, putters_;
};

// A signal raised after the delay (a timer others can wait on with their other signals).
struct timerSignal {
  SignalPtr sig = notify::Signal::Make();
  TimerHandle handle;
  void arm(milliseconds d) {
    handle.Stop();
    // Each arming gets a fresh signal, and the callback holds its own one, so a late firing of an
    // earlier timer cannot raise the new signal.
    sig = notify::Signal::Make();
    handle = AfterFunc(d, [s = sig] { s->Close(); });
  }
  // Stopping does not lower a signal that has already been raised; the user has to replace sig for
  // that.
  void stop() { handle.Stop(); }
};

std::string_view asText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// What the connection's tasks and its user share.
class sessionCore : public std::enable_shared_from_this<sessionCore> {
 public:
  sessionCore(sessionDialInfo info, std::string mode, boost::asio::any_io_executor ex)
      : info_(std::move(info)), mode_(std::move(mode)), poll_(mode_ == "poll"), ex_(std::move(ex)) {
    // The context hangs off the background one, not the dial's, so the session outlives the dial
    // and ends only through cancel_.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  // Must be called once the object is owned by a shared_ptr, hence not from the constructor. Each
  // task holds a reference, so the core lives until both loops have returned.
  void start() {
    boost::asio::co_spawn(ex_, pullLoop(shared_from_this()), boost::asio::detached);
    boost::asio::co_spawn(ex_, pushLoop(shared_from_this()), boost::asio::detached);
  }

  netio::Task<Result<size_t>> read(std::span<std::byte> p) {
    if (!co_await read_mu_.Lock()) co_return Fail(ErrCanceled());
    // One reader at a time: read_buf_ and read_off_ must not change hands while a take is waiting.
    notify::AsyncMutex::Guard unlock(&read_mu_);
    // The queue is asked only when the last block is used up. A 10-byte block read through a
    // 4-byte buffer comes out as 4, 4 and 2.
    if (read_off_ == read_buf_.size()) {
      read_buf_.clear();
      read_off_ = 0;
      const int i = co_await rx_.take(read_buf_, {closed_, read_eof_});
      if (i == 1) co_return Fail(closedErr());
      if (i == 2) {
        // The end may be signalled while blocks are still queued, so the queue is tried once more;
        // only an empty one means the end of the stream.
        if (auto b = rx_.tryTake()) {
          read_buf_ = std::move(*b);
        } else {
          co_return Fail(ErrEOF());
        }
      }
      if (i == notify::kCanceled) co_return Fail(ErrCanceled());
    }
    const size_t n = std::min(p.size(), read_buf_.size() - read_off_);
    std::memcpy(p.data(), read_buf_.data() + read_off_, n);
    read_off_ += n;
    co_return n;
  }

  // Returns once a copy of the bytes is queued, not when they are uploaded. A later upload failure
  // closes the session and shows up as the error of subsequent calls.
  netio::Task<Result<size_t>> write(std::span<const std::byte> p) {
    if (p.empty()) co_return size_t{0};
    if (closed_->Closed()) co_return Fail(closedErr());
    if (write_closed_->Closed()) co_return Fail(ErrClosedPipe());
    if (!co_await wq_.put(Block(p.begin(), p.end()), {closed_})) co_return Fail(closedErr());
    co_return p.size();
  }

  void closeWrite() { write_closed_->Close(); }

  // Ends everything; the close request goes out from a task of its own.
  void close(Error err) {
    // The error is recorded before the requests are cancelled, so the loops see a closed session
    // and do not take the cancellation for a failure of its own.
    closeCore(std::move(err));
    cancel_();
    boost::asio::co_spawn(ex_, sendClose(shared_from_this()), boost::asio::detached);
  }

  // The first recorded reason is what every later caller sees.
  Error closedErr() const {
    std::lock_guard lock(mu_);
    return close_err_.value_or(ErrClosedPipe());
  }
  bool closed() const { return closed_->Closed(); }

  netio::Task<Result<void>> waitReady(Context ctx) {
    auto self = shared_from_this();
    co_return co_await readiness_.wait(std::move(ctx), closed_, [self] { return self->closedErr(); });
  }

 private:
  void closeCore(Error err) {
    std::lock_guard lock(mu_);
    if (closed_->Closed()) return;
    // Set before the signal is raised, so whoever is woken by closed_ finds the reason in place.
    if (!close_err_) close_err_ = std::move(err);
    closed_->Close();
  }
  void completeWrite(std::optional<Error> err) {
    {
      std::lock_guard lock(mu_);
      if (err && !write_err_) write_err_ = std::move(err);
    }
    write_done_->Close();
  }

  static netio::Task<void> sendClose(std::shared_ptr<sessionCore> self) {
    (void)co_await sendSessionControl(self->info_.client, self->info_.closeURL, self->info_.headerHost, self->mode_);
    // The owner is closed only after the close request has finished, since that request still goes
    // through the session's client. A failed request is ignored.
    if (self->info_.owner) self->info_.owner->close();
  }

  // One upload of the batch, repeated with the same number until it goes through, fails for
  // good, or the connection closes.
  netio::Task<Result<void>> flush(std::string& batch) {
    // An empty batch uses up no sequence number; the first real upload is number 1.
    if (batch.empty()) co_return Result<void>{};
    const uint64_t seq = upload_seq_.fetch_add(1) + 1;
    auto url = uploadURL(info_.pushURL, seq);
    if (!url) co_return Fail(std::move(url.error()));
    // Every attempt copies its body from here, as the request is moved into the client. The batch
    // itself is cleared only after success.
    const std::string body = batch;
    auto self = shared_from_this();
    auto r = co_await retryPersistent(
        closed_, [self] { return self->closedErr(); }, milliseconds(10), milliseconds(250),
        [this, &url, &body]() -> netio::Task<Result<void>> {
          // The limit is per attempt, and as a child of ctx_ the attempt also stops when the
          // session closes.
          auto [actx, acancel] = WithTimeout(ctx_, kUploadAttemptTimeout);
          HTTPRequest req;
          req.method = "POST";
          req.url = *url;
          req.host = info_.headerHost;
          applyTunnelHeaders(req.header, info_.headerHost, mode_);
          ws::HeaderSet(req.header, "Content-Type", poll_ ? "text/plain" : "application/octet-stream");
          req.body = body;
          auto resp = co_await info_.client->Do(actx, std::move(req));
          if (!resp) {
            // Idle connections are dropped so that the next attempt does not reuse one that may
            // have gone bad.
            info_.client->closeIdle();
            co_return Fail(std::move(resp.error()));
          }
          (void)co_await readBodyLimited(*resp->body, kReplyDiscard);
          (void)resp->body->Close();
          if (resp->status == 200) co_return Result<void>{};
          if (isRetryableStatusCode(resp->status)) info_.client->closeIdle();
          co_return Fail(httpStatusError(resp->statusText));
        });
    if (!r) co_return r;
    batch.clear();
    batch_raw_ = 0;
    readiness_.markPushReady();
    co_return Result<void>{};
  }

  // Appends a block to the batch, flushing first when it would not fit.
  netio::Task<Result<void>> append(std::string& batch, const Block& b) {
    if (!poll_) {
      // A block is never split in this mode: with 200000 bytes waiting, one of 100000 causes a
      // flush first. A single block above the limit still goes out whole.
      if (!batch.empty() && batch.size() + b.size() > kStreamBatchLimit) {
        if (auto f = co_await flush(batch); !f) co_return f;
      }
      batch.append(asText(b));
      co_return Result<void>{};
    }
    // Each piece becomes a base64 line of its own, so a 40000-byte block gives pieces of 16384,
    // 16384 and 7232 bytes.
    for (size_t off = 0; off < b.size(); off += kPollLineRaw) {
      const auto piece = std::span(b).subspan(off, std::min(kPollLineRaw, b.size() - off));
      // Length with padding: 16384 bytes make 5462 groups of four, or 21848 characters. The extra
      // one in the check below is the newline.
      const size_t encoded = (piece.size() + 2) / 3 * 4;
      if (batch_raw_ > 0 &&
          (batch_raw_ + piece.size() > kPollBatchRaw || batch.size() + encoded + 1 > kPollBatchEncoded)) {
        if (auto f = co_await flush(batch); !f) co_return f;
      }
      batch += convert::EncodeBase64(asText(piece), convert::Alphabet::kStd, true);
      batch += '\n';
      batch_raw_ += piece.size();
    }
    co_return Result<void>{};
  }

  size_t batchCount(const std::string& batch) const { return poll_ ? batch_raw_ : batch.size(); }
  size_t batchLimit() const { return poll_ ? kPollBatchRaw : kStreamBatchLimit; }

  // Only this task touches the batch, so uploads go out one after another in the order of the
  // writes.
  static netio::Task<void> pushLoop(std::shared_ptr<sessionCore> self) {
    std::string batch;
    timerSignal timer;
    const char* what = self->poll_ ? "poll" : "stream";
    auto fail = [&](const Error& e) {
      timer.stop();
      if (self->closed()) {
        // Closed meanwhile: the close request is out already.
        self->completeWrite(self->closedErr());
        return;
      }
      Error err = Errorf("{} push flush failed: {}", what, e);
      self->completeWrite(err);
      self->close(err);
    };
    for (;;) {
      Block b;
      // The results follow the order of the list: 1 is closed, 2 the end of writing, 3 the flush
      // timer. A closed session abandons whatever is still in the batch.
      const int i = co_await self->wq_.take(b, {self->closed_, self->write_closed_, timer.sig});
      if (i == 1 || i == notify::kCanceled) {
        timer.stop();
        self->completeWrite(self->closedErr());
        co_return;
      }
      if (i == 2) break;
      if (i == 3) {
        if (auto f = co_await self->flush(batch); !f) co_return fail(f.error());
        timer.sig = notify::Signal::Make();  // armed again with the next bytes
        continue;
      }
      if (b.empty()) continue;
      const bool wasEmpty = batch.empty();
      if (auto a = co_await self->append(batch, b); !a) co_return fail(a.error());
      if (self->batchCount(batch) >= self->batchLimit()) {
        if (auto f = co_await self->flush(batch); !f) co_return fail(f.error());
      }
      if (batch.empty()) {
        timer.stop();
        // The limit was reached and the batch sent, so a timer signal left raised would flush the
        // next bytes too early.
        timer.sig = notify::Signal::Make();
      } else if (wasEmpty || !timer.handle.Pending()) {
        timer.arm(kFlushInterval);
      }
    }
    timer.stop();
    // The sending side is closed: what was written before goes out, then the fin.
    while (auto b = self->wq_.tryTake()) {
      if (auto a = co_await self->append(batch, *b); !a) co_return fail(a.error());
    }
    // The fin must follow the last successful upload, or the server could end the stream before
    // all the bytes are in. The session stays open for reading afterwards.
    if (auto f = co_await self->flush(batch); !f) co_return fail(f.error());
    auto fin = co_await sendSessionControl(self->info_.client, self->info_.finURL, self->info_.headerHost, self->mode_);
    if (!fin) {
      Error err = Errorf("{} FIN failed: {}", what, fin.error());
      self->completeWrite(err);
      self->close(err);
      co_return;
    }
    self->completeWrite(std::nullopt);
  }

  // Queues one received block; false when the connection closed first.
  netio::Task<bool> deliver(Block b) { co_return co_await rx_.put(std::move(b), {closed_}); }

  netio::Task<Result<void>> pause(milliseconds d) {
    auto self = shared_from_this();
    co_return co_await waitRetry(
        closed_, [self] { return self->closedErr(); }, d);
  }

  // One GET at a time, each body read to its end before the next request, which keeps the received
  // bytes in order. Retryable failures pause and go round again; others close the session.
  static netio::Task<void> pullLoop(std::shared_ptr<sessionCore> self) {
    milliseconds backoff(10);
    while (!self->closed()) {
      auto [rctx, rcancel] = WithCancel(self->ctx_);
      HTTPRequest req;
      req.method = "GET";
      req.url = self->info_.pullURL;
      req.host = self->info_.headerHost;
      applyTunnelHeaders(req.header, self->info_.headerHost, self->mode_);
      auto resp = co_await self->info_.client->Do(rctx, std::move(req));
      if (!resp) {
        // Closing cancels the request in flight, so an error seen after that is no failure to
        // report.
        if (self->closed()) co_return;
        if (!isDialError(resp.error()) && !isRetryableHTTPTransportError(resp.error())) {
          self->close(self->poll_ ? Errorf("poll pull request failed: {}", resp.error()) : ErrClosedPipe());
          co_return;
        }
        self->info_.client->closeIdle();
        if (!co_await self->pause(backoff)) co_return;
        backoff = nextBackoff(backoff, milliseconds(10), milliseconds(250));
        continue;
      }
      auto body = resp->body;
      if (isRetryableStatusCode(resp->status)) {
        (void)co_await readBodyLimited(*body, kReplyDiscard);
        (void)body->Close();
        self->info_.client->closeIdle();
        // Stream mode waits a fixed 10 ms here, while poll mode follows the growing backoff. The
        // 20 ms stored next for stream mode is used only if the following request itself fails.
        if (!co_await self->pause(self->poll_ ? backoff : milliseconds(10))) co_return;
        backoff = self->poll_ ? nextBackoff(backoff, milliseconds(10), milliseconds(250)) : milliseconds(20);
        continue;
      }
      if (resp->status != 200) {
        (void)body->Close();
        self->close(self->poll_ ? Errorf("poll pull bad status: {}", resp->statusText) : ErrClosedPipe());
        co_return;
      }
      // Marked as soon as a 200 arrives, because a stream body may stay open for a long time.
      self->readiness_.markPullReady();
      auto got = self->poll_ ? co_await self->readPollBody(*body) : co_await self->readStreamBody(*body);
      (void)body->Close();
      if (got.stop) co_return;
      if (got.err) {
        if (!isRetryableHTTPTransportError(*got.err)) {
          self->close(self->poll_ ? Errorf("poll pull scan failed: {}", *got.err) : ErrClosedPipe());
          co_return;
        }
        self->info_.client->closeIdle();
        if (!co_await self->pause(self->poll_ ? backoff : milliseconds(10))) co_return;
        backoff = self->poll_ ? nextBackoff(backoff, milliseconds(10), milliseconds(250)) : milliseconds(20);
        continue;
      }
      // Trailers follow the body, so this is read only after the body ended without error. All its
      // blocks are queued by then, which read relies on, and the uplink carries on.
      if (resp->Trailer(kEOFTrailer) == "1") {
        self->read_eof_->Close();
        co_return;
      }
      backoff = milliseconds(10);
      // Without this pause, a server that answers with empty bodies would be asked again in a
      // tight loop.
      if (!self->poll_ && !got.delivered && !co_await self->pause(kEmptyPullPause)) co_return;
    }
  }

  struct bodyOutcome {
    bool delivered = false;
    bool stop = false;         // the connection ended meanwhile, or is being closed
    std::optional<Error> err;  // the body broke (not its end)
  };

  netio::Task<bodyOutcome> readStreamBody(netio::Conn& body) {
    bodyOutcome out;
    std::vector<std::byte> buf(kStreamPullRead);
    for (;;) {
      auto n = co_await body.Read(buf);
      if (!n) {
        // The end of a body is normal and only ends this request; any other error is left to the
        // pull loop to judge.
        if (!n.error().Is(ErrorKind::kEof)) out.err = n.error();
        if (closed()) out.stop = true;
        co_return out;
      }
      out.delivered = true;
      // The bytes are copied into a block of their own because buf is reused by the next read.
      // Waiting for room in the queue also holds back further reads from the server.
      if (!co_await deliver(Block(buf.begin(), buf.begin() + ptrdiff_t(*n)))) {
        out.stop = true;
        co_return out;
      }
    }
  }

  // A line may be spread over several reads, so its text gathers in line until the newline
  // arrives, and each complete line is decoded on its own.
  netio::Task<bodyOutcome> readPollBody(netio::Conn& body) {
    bodyOutcome out;
    std::string line;
    std::vector<std::byte> buf(kStreamPullRead);
    // False means stop: either the line did not decode, which closes the session with that error,
    // or the connection closed before the block was queued. Blank lines are skipped as successes.
    auto emit = [&]() -> netio::Task<bool> {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) co_return true;
      auto d = convert::DecodeBase64(l, convert::Alphabet::kStd, true);
      if (!d) {
        close(Errorf("poll pull decode failed: {}", d.error()));
        co_return false;
      }
      auto bytes = std::as_bytes(std::span(d->data(), d->size()));
      co_return co_await deliver(Block(bytes.begin(), bytes.end()));
    };
    for (;;) {
      auto n = co_await body.Read(buf);
      if (!n) {
        if (closed()) {
          out.stop = true;
          co_return out;
        }
        if (!n.error().Is(ErrorKind::kEof)) {
          out.err = n.error();
          co_return out;
        }
        // The last line may lack its newline and is still delivered.
        if (!line.empty() && !co_await emit()) out.stop = true;
        co_return out;
      }
      std::string_view chunk = asText(std::span(buf).first(*n));
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        line.append(chunk.substr(0, nl));
        // The newline counts towards the limit, so 65535 characters plus a newline pass and 65536
        // plus a newline do not.
        if (line.size() + (nl == std::string_view::npos ? 0 : 1) > kPollLineLimit) {
          out.err = Error("bufio.Scanner: token too long");
          co_return out;
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (!co_await emit()) {
          out.stop = true;
          co_return out;
        }
        out.delivered = true;
        line.clear();
      }
    }
  }

  sessionDialInfo info_;
  const std::string mode_;
  // Initialised from mode_, so it has to stay declared after it.
  const bool poll_;
  boost::asio::any_io_executor ex_;
  Context ctx_;
  CancelFunc cancel_;

  // rx_ runs from the pull loop to read, wq_ from write to the push loop.
  blockQueue rx_, wq_;
  SignalPtr closed_ = notify::Signal::Make();
  SignalPtr write_closed_ = notify::Signal::Make();
  SignalPtr write_done_ = notify::Signal::Make();
  SignalPtr read_eof_ = notify::Signal::Make();
  // Guards the two recorded errors.
  mutable std::mutex mu_;
  std::optional<Error> close_err_, write_err_;

  notify::AsyncMutex read_mu_;
  Block read_buf_;
  size_t read_off_ = 0;

  std::atomic<uint64_t> upload_seq_{0};
  size_t batch_raw_ = 0;  // poll: raw bytes in the batch (push task only)
  tunnelReadiness readiness_;
};

// The user's handle: closing it (or dropping it) ends the session.
class sessionTunnelConn final : public netio::Conn {
 public:
  explicit sessionTunnelConn(std::shared_ptr<sessionCore> core) : core_(std::move(core)) {}
  ~sessionTunnelConn() override {
    // The tasks hold the core and not this handle, so dropping the handle is what ends them. A
    // session that is already closed is left alone, which spares a second close request.
    if (!core_->closed()) core_->close(ErrClosedPipe());
  }
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return core_->read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return core_->write(p); }
  Result<void> Close() override {
    core_->close(ErrClosedPipe());
    return {};
  }
  // The uplink's end: what was written goes out, then the fin request.
  Result<void> CloseWrite() override {
    core_->closeWrite();
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }
  netio::Addr LocalAddr() const override { return emptyTCP(); }
  netio::Addr RemoteAddr() const override { return emptyTCP(); }
  // HTTP requests carry the bytes: a deadline has nothing to bound.
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  Result<void> SetDeadline(TimePoint) override { return {}; }

  const std::shared_ptr<sessionCore>& core() const { return core_; }

 private:
  // Names the network only, since no single socket stands behind the session.
  static netio::Addr emptyTCP() {
    netio::Addr a;
    a.network = "tcp";
    return a;
  }
  std::shared_ptr<sessionCore> core_;
};

// The session connection (or what the handshake made of it) with its readiness.
class readyTunnelConn final : public net::WrappedConn, public tunnelReadyConn {
 public:
  // The core is kept beside the connection because the handshake may have replaced that connection
  // with another, through which readiness could not be reached.
  readyTunnelConn(netio::ConnPtr conn, std::shared_ptr<sessionCore> core)
      : WrappedConn(std::move(conn)), core_(std::move(core)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  // When the inner connection cannot close just its sending side, this closes it altogether, which
  // ends reading as well.
  Result<void> CloseWrite() override { return conn_->SupportsCloseWrite() ? conn_->CloseWrite() : conn_->Close(); }
  bool SupportsCloseWrite() const override { return true; }
  netio::Task<Result<void>> waitHTTPMaskReady(Context ctx) override { return core_->waitReady(std::move(ctx)); }

 private:
  std::shared_ptr<sessionCore> core_;
};

}  // namespace

netio::Task<Result<netio::ConnPtr>> newSessionTunnelConn(sessionDialInfo info, std::string mode,
                                                         const TunnelDialOptions& opts) {
  if (!info.client) co_return Fail(Error("httpmask: nil session"));
  auto core =
      std::make_shared<sessionCore>(std::move(info), std::move(mode), co_await boost::asio::this_coro::executor);
  // The loops have to run before the handshake below, whose reads and writes pass through their
  // queues.
  core->start();
  netio::ConnPtr conn = std::make_shared<sessionTunnelConn>(core);
  auto made = co_await applyEarlyHandshakeOrUpgrade(conn, opts.EarlyHandshake.get(), opts.Upgrade);
  if (!made) {
    (void)conn->Close();
    co_return Fail(std::move(made.error()));
  }
  // An empty result means that the handshake put nothing on top, so the plain session connection
  // is used.
  co_return netio::ConnPtr(std::make_shared<readyTunnelConn>(*made ? *made : conn, core));
}

netio::Task<Result<void>> WaitTunnelReady(Context ctx, const netio::ConnPtr& conn) {
  // Connections without this interface, such as those of other modes, count as ready at once; so
  // does a null pointer, for which the cast yields null.
  if (auto* r = dynamic_cast<tunnelReadyConn*>(conn.get())) co_return co_await r->waitHTTPMaskReady(std::move(ctx));
  co_return Result<void>{};
}

}  // namespace zelk::sudoku::httpmask
