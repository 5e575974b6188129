/*
 * Carries many streams over one connection in smux, yamux or Sudoku framing. ReadLoop parses a
 * frame at a time and hands it to the handler for the framing, which updates the stream and wakes
 * its readers or writers. Outgoing frames, from writers and handlers alike, enter one queue that
 * WriteLoop alone drains, so their order on the wire is the order of queueing. Stream and queue
 * state is shared under mu_, which is released before any wait or connection I/O. A failure in a
 * loop goes through Abort, and OnFailLocked then drops the queue and wakes waiters.
 */
#include "kernel/transport/mux/session_impl.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/transport/mux/stream.h"

namespace zelk::mux {
namespace {

// Frames queued for the writer, all streams: a stream waits for room above this.
constexpr size_t kQueueLimit = 1 << 20;
// smux version 1 has no per-stream window: the reader stops taking frames while the streams
// hold the session's receive buffer of unread data (SmuxSettings), so a slow reader holds back
// the session instead of growing without bound.
constexpr size_t kWriteBatch = 32 * 1024;
// Payloads up to this size are copied into the write batch; larger ones go out in their own
// buffer.
constexpr size_t kInlinePayload = 2048;
constexpr size_t kReadAhead = 64 * 1024;

}  // namespace

// By default the client numbers its streams from 1 and the server from 2, so that steps of two
// never collide; a nonzero first_id overrides this. last_queued_ copies last_frame_, which
// therefore has to be declared before it.
SessionImpl::SessionImpl(netio::ConnPtr conn, Framing framing, Role role, uint32_t first_id, SmuxSettings settings)
    : SessionBase(std::move(conn), role),
      framing_(framing),
      settings_(std::move(settings)),
      last_frame_(Clock::now()),
      last_queued_(last_frame_),
      next_id_(first_id != 0           ? first_id
               : role == Role::kClient ? 1
                                       : 2),
      read_ahead_(buf::Buffer::New(kReadAhead)) {}

// Call it once the session is owned by a shared_ptr, as shared_from_this needs one. Each loop
// holds its own reference, so the session outlives its callers until the loops end. Yamux gets no
// keep-alive loop.
void SessionImpl::Run(boost::asio::any_io_executor executor) {
  auto self = std::static_pointer_cast<SessionImpl>(shared_from_this());
  boost::asio::co_spawn(
      executor, [self]() { return self->ReadLoop(); }, boost::asio::detached);
  boost::asio::co_spawn(
      executor, [self]() { return self->WriteLoop(); }, boost::asio::detached);
  if ((framing_ == Framing::kSmux || framing_ == Framing::kSudoku) && settings_.keep_alive_interval > Duration::zero())
    boost::asio::co_spawn(
        executor, [self]() { return self->KeepAliveLoop(); }, boost::asio::detached);
}

// The start functions below take settings without calling this, so checking them first is up to
// the caller.
Result<void> VerifySmuxSettings(const SmuxSettings& s) {
  if (s.version != smux::kVersion && s.version != smux::kVersion2) return Fail(Error("unsupported protocol version"));
  if (s.keep_alive_interval <= Duration::zero()) return Fail(Error("keep-alive interval must be positive"));
  if (s.keep_alive_timeout < s.keep_alive_interval)
    return Fail(Error("keep-alive timeout must be larger than keep-alive interval"));
  if (s.max_frame == 0) return Fail(Error("max frame size must be positive"));
  if (s.max_frame > 65535) return Fail(Error("max frame size must not be larger than 65535"));
  if (s.receive_buffer == 0) return Fail(Error("max receive buffer must be positive"));
  if (s.stream_buffer == 0) return Fail(Error("max stream buffer must be positive"));
  if (s.stream_buffer > s.receive_buffer)
    return Fail(Error("max stream buffer must not be larger than max receive buffer"));
  // SmuxWindowOpenLocked takes the bytes in flight as a signed 32-bit difference, which a larger
  // window could turn negative.
  if (s.stream_buffer > size_t(INT32_MAX)) return Fail(Error("max stream buffer cannot be larger than 2147483647"));
  return {};
}

SessionPtr StartSmuxSession(netio::ConnPtr conn, Role role, boost::asio::any_io_executor executor,
                            const SmuxSettings& settings, uint32_t first_id) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), Framing::kSmux, role, first_id, settings);
  s->Run(std::move(executor));
  return s;
}

// Sleeps one interval at a time with a fresh waker, shared by the timer and the end of the
// session. Smux sends a NOP each round and also checks that the peer is alive; Sudoku only
// announces itself, so a silent peer does not end its session here.
netio::Task<void> SessionImpl::KeepAliveLoop() {
  for (;;) {
    // Woken by the interval (0) or by the end of the session (1).
    auto w = notify::Waker::Make();
    ended_->Subscribe(w, 1);
    auto timer = AfterFunc(settings_.keep_alive_interval, [w] { w->Wake(0); });
    int index = co_await w->Wait();
    ended_->Unsubscribe(w.get());
    timer.Stop();
    if (index != 0) co_return;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      if (framing_ == Framing::kSudoku) {
        // Only a session that wrote nothing for a whole interval says it is alive.
        if (Clock::now() - last_queued_ >= settings_.keep_alive_interval) QueueLocked({.type = sudokumux::kData});
        continue;
      }
      // Any received frame counts as life. With an interval of 10 s and a timeout of 30 s, a last
      // frame 25 s ago leads to another NOP, while one 35 s ago falls through to Abort, outside
      // the lock.
      if (Clock::now() - last_frame_ <= settings_.keep_alive_timeout) {
        QueueLocked({.type = smux::kNop});
        continue;
      }
    }
    Abort(Error("smux: keep-alive timeout", ErrorKind::kClosed));
    co_return;
  }
}

SessionPtr StartSession(netio::ConnPtr conn, Framing framing, Role role, boost::asio::any_io_executor executor) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), framing, role);
  s->Run(std::move(executor));
  return s;
}

SessionPtr StartSessionFrom(netio::ConnPtr conn, Framing framing, Role role, boost::asio::any_io_executor executor,
                            uint32_t first_id) {
  auto s = std::make_shared<SessionImpl>(std::move(conn), framing, role, first_id);
  s->Run(std::move(executor));
  return s;
}

// Ids start at 1 for either role, and a keep_alive of zero or less starts no keep-alive loop. The
// other settings keep their defaults.
SessionPtr StartSudokuSession(netio::ConnPtr conn, Role role, boost::asio::any_io_executor executor,
                              Duration keep_alive) {
  SmuxSettings settings;
  settings.keep_alive_interval = keep_alive;
  auto s = std::make_shared<SessionImpl>(std::move(conn), Framing::kSudoku, role, 1, settings);
  s->Run(std::move(executor));
  return s;
}

// The loops run on the calling coroutine's executor. Whatever is neither h2mux nor smux is started
// as yamux.
netio::Task<Result<SessionPtr>> Start(netio::ConnPtr conn, Protocol protocol, Role role) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (protocol == Protocol::kH2mux) co_return StartH2Session(std::move(conn), role, executor);
  co_return StartSession(std::move(conn), protocol == Protocol::kSmux ? Framing::kSmux : Framing::kYamux, role,
                         executor);
}

Result<netio::ConnPtr> SessionImpl::OpenWith(std::span<const std::byte> payload) {
  if (framing_ != Framing::kSudoku) return Session::OpenWith(payload);
  if (payload.size() > sudokumux::kMaxPayload) return Failf("mux payload too large: {}", payload.size());
  std::lock_guard lock(mu_);
  if (closed_) return Fail(*error_);
  // Ids run 1, 2, 3... and start again at 1 after the last.
  auto s = std::make_shared<StreamState>(next_id_);
  next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
  streams_[s->id] = s;
  // Asks for at least one byte of capacity even without a payload; the frame's length field still
  // says 0.
  auto open = buf::Buffer::New(std::max<size_t>(payload.size(), 1));
  open.Write(payload);
  QueueLocked({.type = sudokumux::kOpen, .stream = s->id, .length = uint32_t(payload.size())}, std::move(open));
  return WrapLocked(s);
}

Result<netio::ConnPtr> SessionImpl::Open() {
  // Delegates before taking mu_, because OpenWith locks it itself.
  if (framing_ == Framing::kSudoku) return OpenWith({});
  std::lock_guard lock(mu_);
  if (closed_) return Fail(*error_);
  if (go_away_) return Fail(Error("yamux: remote end is not accepting connections"));
  // Checked before the step of two, so next_id_ cannot wrap round to ids already used. The last
  // odd id handed out is 4294967293; the following 4294967295 is refused.
  if (next_id_ > UINT32_MAX - 2) return Fail(Error("mux: stream ids exhausted"));
  auto s = std::make_shared<StreamState>(next_id_);
  next_id_ += 2;
  // Registered under the same lock that queues the opening frame, so the peer's answer finds the
  // stream in the map.
  streams_[s->id] = s;
  if (framing_ == Framing::kSmux)
    QueueLocked({.type = smux::kSyn, .stream = s->id});
  else
    QueueLocked({.type = yamux::kWindowUpdate, .flags = yamux::kSyn, .stream = s->id});
  return WrapLocked(s);
}

// Frames not yet taken by WriteLoop are discarded. Closing ended_ stops the keep-alive loop, and
// the woken writers and reader find closed_ set when they check again.
void SessionImpl::OnFailLocked() {
  ended_->Close();
  queue_.clear();
  queued_bytes_ = 0;
  queue_space_.WakeAll();
  reader_wake_.WakeAll();
}

// n must have been counted by SmuxDeliverLocked before, or the unsigned total would wrap. The
// reader is woken only on crossing the limit: with a limit of 100 and 120 buffered, releasing 10
// wakes nobody, and releasing another 15 reaches 95 and does.
void SessionImpl::SmuxReleaseLocked(size_t n) {
  bool was_full = buffered_ >= settings_.receive_buffer;
  buffered_ -= n;
  if (was_full && buffered_ < settings_.receive_buffer) reader_wake_.WakeAll();
}

void SessionImpl::OnConsumedLocked(const StreamStatePtr& s, size_t n) {
  // Sudoku streams have no windows: a reader's progress is not announced.
  if (framing_ == Framing::kSudoku) return;
  if (framing_ == Framing::kSmux) {
    SmuxReleaseLocked(n);
    if (settings_.version < smux::kVersion2 || n == 0) return;
    // Announce what was read after the first read and then every half window, as the
    // peer's writer waits for it.
    bool first = s->read_total == 0;
    // The total may wrap at 2^32; the peer needs only its difference from what it has written.
    s->read_total += uint32_t(n);
    s->read_since_update += uint32_t(n);
    // With a stream buffer of 65536, the first read is announced whatever its size, and later ones
    // once 32768 bytes have gathered.
    if (!first && s->read_since_update < settings_.stream_buffer / 2) return;
    if (s->remote_fin || s->error) return;
    s->read_since_update = 0;
    auto payload = buf::Buffer::New(smux::kUpdPayload);
    std::array<std::byte, smux::kUpdPayload> upd{};
    // Both numbers are little-endian: the running total in bytes 0 to 3, the window in 4 to 7. A
    // window of 65536 is written 00 00 01 00.
    for (int i = 0; i < 4; ++i) {
      upd[size_t(i)] = std::byte(s->read_total >> (8 * i));
      upd[size_t(4 + i)] = std::byte(uint32_t(settings_.stream_buffer) >> (8 * i));
    }
    payload.Write(upd);
    QueueLocked({.type = smux::kUpd, .stream = s->id, .length = smux::kUpdPayload}, std::move(payload));
    return;
  }
  // Yamux credit is returned in lumps of at least half the initial window, which saves a frame per
  // small read. receive_window grows by exactly the amount announced, so the check in HandleYamux
  // matches what the peer may send.
  s->consumed += uint32_t(n);
  if (s->consumed >= yamux::kInitialWindow / 2 && !s->remote_fin && !s->error) {
    QueueLocked({.type = yamux::kWindowUpdate, .stream = s->id, .length = s->consumed});
    s->receive_window += s->consumed;
    s->consumed = 0;
  }
}

// Applies no size limit itself: StreamWrite checks kQueueLimit first, while control frames go in
// regardless, so the reader never waits for room. On a closed session the frame is dropped
// silently.
void SessionImpl::QueueLocked(FrameHeader h, buf::Buffer payload) {
  if (closed_) return;
  last_queued_ = Clock::now();
  Outgoing o;
  o.header_len = uint8_t(EncodeHeader(framing_, h, o.header, settings_.version));
  // Counted before the payload is moved away on the next line.
  queued_bytes_ += o.header_len + payload.Len();
  o.payload = std::move(payload);
  queue_.push_back(std::move(o));
  writer_wake_.WakeAll();
}

// Only queues the frame; the callers set local_fin, which keeps a second FIN from being sent.
void SessionImpl::QueueFinLocked(const StreamStatePtr& s) {
  if (framing_ == Framing::kSudoku)
    QueueLocked({.type = sudokumux::kClose, .stream = s->id});
  else if (framing_ == Framing::kSmux)
    QueueLocked({.type = smux::kFin, .stream = s->id});
  else
    QueueLocked({.type = yamux::kWindowUpdate, .flags = yamux::kFin, .stream = s->id});
}

// Sends at most one reset per stream. For smux a FIN stands in, and is left out if one has already
// gone.
void SessionImpl::QueueResetLocked(const StreamStatePtr& s) {
  if (s->reset_sent) return;
  s->reset_sent = true;
  if (framing_ == Framing::kSudoku) {
    QueueSudokuResetLocked(s->id, "reset");
    s->local_fin = true;
    return;
  }
  // smux has no reset: a FIN is all it can say.
  if (framing_ == Framing::kSmux) {
    if (!s->local_fin) QueueFinLocked(s);
    s->local_fin = true;
    return;
  }
  QueueLocked({.type = yamux::kWindowUpdate, .flags = yamux::kRst, .stream = s->id});
}

// Closing locally is not enough: the entry stays until the peer has finished, an error is set or a
// reset was sent, so that late frames still find their stream.
void SessionImpl::MaybeForgetLocked(const StreamStatePtr& s) {
  if (s->closed && (s->remote_fin || s->error || s->reset_sent)) ForgetLocked(s->id, s);
}

// Returns once the payload is queued, not when it is sent. Each wake repeats all the checks, as
// another writer may have used up the room meanwhile.
netio::Task<Result<void>> SessionImpl::StreamWrite(StreamStatePtr s, buf::Buffer payload) {
  for (;;) {
    auto w = notify::Waker::Make();
    auto deadline = s->write_deadline.Wait();
    {
      std::lock_guard lock(mu_);
      if (s->error) co_return Fail(*s->error);
      if (s->closed) co_return Fail(ErrNetClosing());
      if (s->local_fin) co_return Fail(ErrClosedPipe());
      if (closed_) co_return Fail(*error_);
      if (deadline->Closed()) co_return Fail(ErrTimeout());
      // A payload never exceeds half the initial window, so a window that a reader refills
      // always gets wide enough.
      bool window = framing_ == Framing::kSudoku ? true
                    : framing_ == Framing::kSmux ? SmuxWindowOpenLocked(s)
                                                 : s->send_window >= payload.Len();
      // The limit is tested before the payload is added, so the queue may pass 1 MiB by one
      // payload for each write that gets in just below it.
      if (window && queued_bytes_ < kQueueLimit) {
        auto n = uint32_t(payload.Len());
        if (framing_ == Framing::kSudoku) {
          QueueLocked({.type = sudokumux::kData, .stream = s->id, .length = n}, std::move(payload));
        } else if (framing_ == Framing::kSmux) {
          s->written += n;
          QueueLocked({.type = smux::kPsh, .stream = s->id, .length = n}, std::move(payload));
        } else {
          // Cannot go below zero, as the window test above required at least n.
          s->send_window -= n;
          QueueLocked({.type = yamux::kData, .stream = s->id, .length = n}, std::move(payload));
        }
        co_return Result<void>{};
      }
      // Waits for what is lacking: a window opens per stream, while queue room is shared by all
      // streams. The waker is added under the same lock as the checks, so a change in between is
      // not missed.
      if (!window)
        s->writers.Add(w, 0);
      else
        queue_space_.Add(w, 0);
    }
    int index = co_await WaitWithDeadline(w, deadline);
    {
      std::lock_guard lock(mu_);
      // Taken off both lists, because a deadline may have ended the wait and the waker must not
      // linger there.
      s->writers.Remove(w.get());
      queue_space_.Remove(w.get());
    }
    if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
  }
}

// Version 2 writes while the peer's window is not used up; one payload may pass its end, as a
// window smaller than a payload must not stall the stream.
bool SessionImpl::SmuxWindowOpenLocked(const StreamStatePtr& s) const {
  if (settings_.version < smux::kVersion2) return true;
  // Unsigned subtraction survives the wrap of both counters: written 5 and peer_consumed
  // 4294967290 give 11 bytes in flight.
  auto inflight = int64_t(int32_t(s->written - s->peer_consumed));
  return inflight < int64_t(s->peer_window);
}

void SessionImpl::HandleSmuxUpdate(const StreamStatePtr& s, const buf::Buffer& payload) {
  auto b = payload.Bytes();
  auto le = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  // These are absolute values, not increments, so a repeated update does not widen the window
  // twice.
  s->peer_consumed = le(0);
  s->peer_window = le(4);
  s->writers.WakeAll();
}

// The FIN is queued behind data already accepted, so that data still goes out first. Waiting
// writers are woken to fail with a closed pipe; a second call does nothing.
Result<void> SessionImpl::StreamCloseWrite(const StreamStatePtr& s) {
  std::lock_guard lock(mu_);
  if (s->local_fin || s->closed) return {};
  if (s->error) return Fail(*s->error);
  s->local_fin = true;
  QueueFinLocked(s);
  s->writers.WakeAll();
  return {};
}

void SessionImpl::StreamClose(const StreamStatePtr& s) {
  std::lock_guard lock(mu_);
  if (s->closed) return;
  s->closed = true;
  if (!s->local_fin && !s->error) {
    s->local_fin = true;
    QueueFinLocked(s);
  }
  // Unread data is thrown away here. For smux it also has to leave the session's count, or
  // ReadLoop could stay stopped over bytes that nobody will read.
  size_t dropped = DropReceivedLocked(s);
  if (framing_ == Framing::kSmux) SmuxReleaseLocked(dropped);
  s->readers.WakeAll();
  s->writers.WakeAll();
  MaybeForgetLocked(s);
}

netio::Task<void> SessionImpl::ReadLoop() {
  for (;;) {
    auto r = co_await ReadFrame();
    if (!r) {
      // An end between frames is reported as a closed session with its cause attached; one inside
      // a frame arrives as kUnexpectedEof and is passed on unchanged.
      Abort(r.error().Is(ErrorKind::kEof)
                ? Error::Wrap("mux: session ended: " + r.error().Message(), ErrorKind::kClosed, r.error())
                : r.error());
      co_return;
    }
    if (framing_ != Framing::kSmux) continue;
    for (;;) {
      auto w = notify::Waker::Make();
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        // Tested after a frame was delivered, so the buffer can exceed its limit by up to one
        // frame.
        if (buffered_ < settings_.receive_buffer) break;
        reader_wake_.Add(w, 0);
      }
      int index = co_await w->Wait();
      std::lock_guard lock(mu_);
      reader_wake_.Remove(w.get());
      if (index == notify::kCanceled) co_return;
    }
  }
}

netio::Task<void> SessionImpl::WriteLoop() {
  auto out = buf::Buffer::New(kWriteBatch);
  auto flush = [&]() -> netio::Task<bool> {
    if (out.IsEmpty()) co_return true;
    auto r = co_await conn_->Write(out.Bytes());
    out.Reset();
    if (!r) Abort(r.error());
    co_return bool(r);
  };
  for (;;) {
    std::deque<Outgoing> batch;
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        // Takes the whole queue at once, so the slow writes run without the lock and writers can
        // fill the queue again meanwhile.
        batch.swap(queue_);
        queued_bytes_ = 0;
        queue_space_.WakeAll();
      } else if (closed_) {
        co_return;
      } else {
        writer_wake_.Add(w, 0);
      }
    }
    if (batch.empty()) {
      int index = co_await w->Wait();
      std::lock_guard lock(mu_);
      writer_wake_.Remove(w.get());
      if (index == notify::kCanceled) co_return;
      continue;
    }
    // Headers and small payloads are gathered into one write; a large payload goes out in
    // its own buffer, uncopied.
    for (auto& o : batch) {
      size_t len = o.payload.Len();
      bool inline_payload = len <= kInlinePayload;
      // Flushes only when the header, with a small payload, does not fit: an 8-byte header and 100
      // bytes of payload need 108.
      if (out.FreeLen() < o.header_len + (inline_payload ? len : 0) && !co_await flush()) co_return;
      out.Write(std::span(o.header).first(o.header_len));
      if (len == 0) continue;
      if (inline_payload) {
        out.Write(o.payload.Bytes());
        continue;
      }
      // A large payload's header is still in the batch buffer and must be sent before the payload
      // itself.
      if (!co_await flush()) co_return;
      if (auto r = co_await conn_->WriteBuffer(std::move(o.payload)); !r) {
        Abort(r.error());
        co_return;
      }
    }
    // Nothing stays in the batch buffer while the loop waits for more frames.
    if (!co_await flush()) co_return;
  }
}

netio::Task<Result<void>> SessionImpl::ReadFrame() {
  const size_t hs = HeaderSize(framing_);
  if (read_ahead_.IsEmpty()) read_ahead_.Reset();
  while (read_ahead_.Len() < hs) {
    // Free space is what remains behind the unread bytes. Those are fewer than a header, so they
    // fit the local array.
    if (read_ahead_.FreeLen() < hs) {
      // Fewer than a header's bytes are left: move them to the front.
      std::array<std::byte, kMaxHeaderSize> rest{};
      size_t n = read_ahead_.Read(rest);
      read_ahead_.Reset();
      read_ahead_.Write(std::span(rest).first(n));
    }
    // Remembers whether part of a header is present, which tells a cut-off frame from an orderly
    // end between frames.
    bool inside = !read_ahead_.IsEmpty();
    auto r = co_await conn_->ReadBuffer(read_ahead_);
    if (!r) {
      if (inside && r.error().Is(ErrorKind::kEof))
        co_return Fail(Error("mux: connection ended inside a frame header", ErrorKind::kUnexpectedEof));
      co_return Fail(std::move(r.error()));
    }
  }
  auto h = ParseHeader(framing_, read_ahead_.Bytes().first(hs), settings_.version);
  if (!h) co_return Fail(std::move(h.error()));
  (void)read_ahead_.Advance(hs);
  uint32_t len = h->PayloadLength(framing_);
  buf::Buffer payload;
  if (len > 0) {
    payload = buf::Buffer::New(len);
    // Takes what was read ahead, then reads the rest directly into the payload. For a frame of
    // 20000 bytes with 5000 at hand, 15000 come from the connection. read_ahead_ is empty by then,
    // so the order holds.
    size_t have = read_ahead_.Read(payload.FreeBytes().first(len));
    (void)payload.Extend(have);
    while (payload.Len() < len) {
      auto n = co_await conn_->Read(payload.FreeBytes().first(len - payload.Len()));
      if (!n) {
        if (n.error().Is(ErrorKind::kEof))
          co_return Fail(Error("mux: connection ended inside a frame", ErrorKind::kUnexpectedEof));
        co_return Fail(std::move(n.error()));
      }
      (void)payload.Extend(*n);
    }
  }
  std::lock_guard lock(mu_);
  if (closed_) co_return Result<void>{};
  last_frame_ = Clock::now();
  if (framing_ == Framing::kSmux)
    HandleSmux(*h, payload);
  else if (framing_ == Framing::kSudoku)
    HandleSudoku(*h, payload);
  else
    HandleYamux(*h, payload);
  co_return Result<void>{};
}

StreamStatePtr SessionImpl::IncomingLocked(uint32_t id) {
  // Only the server takes streams, only with the peer's parity and never id 0; the others are
  // refused on the spot.
  bool peer_parity = (id % 2 == 1) == (role_ == Role::kServer);
  auto s = std::make_shared<StreamState>(id);
  // On the server, id 3 passes and id 4 is refused. QueueAcceptLocked comes last, so a refused id
  // is not put up for accepting.
  if (role_ != Role::kServer || id == 0 || !peer_parity || !QueueAcceptLocked(s)) {
    QueueResetLocked(s);
    return nullptr;
  }
  return s;
}

void SessionImpl::SmuxDeliverLocked(const StreamStatePtr& s, buf::Buffer payload) {
  buffered_ += payload.Len();
  DeliverLocked(s, std::move(payload));
}

void SessionImpl::HandleSmux(const FrameHeader& h, buf::Buffer& payload) {
  auto it = streams_.find(h.stream);
  StreamStatePtr s = it == streams_.end() ? nullptr : it->second;
  switch (h.type) {
    case smux::kSyn:
      // A SYN for an id already in use is ignored.
      if (!s) IncomingLocked(h.stream);
      return;
    case smux::kPsh:
      // Data for a stream that is gone or closed here is dropped.
      if (s && !s->closed && !s->remote_fin && payload.Len() > 0) SmuxDeliverLocked(s, std::move(payload));
      return;
    case smux::kUpd:
      if (s && settings_.version >= smux::kVersion2) HandleSmuxUpdate(s, payload);
      return;
    case smux::kFin:
      if (!s) return;
      s->remote_fin = true;
      s->readers.WakeAll();
      MaybeForgetLocked(s);
      return;
    default:
      return;  // NOP
  }
}

// One frame may carry flags together with data. SYN is handled before the payload, and FIN and RST
// after it, so data that comes with a FIN is delivered before the stream is marked finished.
void SessionImpl::HandleYamux(const FrameHeader& h, buf::Buffer& payload) {
  if (h.type == yamux::kPing) {
    // Echoes the value that came in the length field; a ping without SYN is itself a reply and
    // needs none.
    if (h.flags & yamux::kSyn) QueueLocked({.type = yamux::kPing, .flags = yamux::kAck, .length = h.length});
    return;
  }
  if (h.type == yamux::kGoAway) {
    // Stops Open only; existing streams carry on.
    go_away_ = true;
    return;
  }
  auto it = streams_.find(h.stream);
  StreamStatePtr s = it == streams_.end() ? nullptr : it->second;
  if (!s && (h.flags & yamux::kSyn)) {
    s = IncomingLocked(h.stream);
    if (s) QueueLocked({.type = yamux::kWindowUpdate, .flags = yamux::kAck, .stream = h.stream});
  }
  if (!s) return;
  if (h.type == yamux::kWindowUpdate) {
    // Added in 64 bits and capped, since a wrapped sum would shrink the window: 4294967000 + 1000
    // becomes 4294967295.
    s->send_window = uint32_t(std::min<uint64_t>(uint64_t(s->send_window) + h.length, UINT32_MAX));
    s->writers.WakeAll();
  }
  if (h.type == yamux::kData && payload.Len() > 0) {
    // Data after the peer's own FIN or our close is answered with a reset, after which
    // MaybeForgetLocked can drop a closed stream.
    if (s->closed || s->remote_fin) {
      QueueResetLocked(s);
    } else if (payload.Len() > s->receive_window) {
      s->error = Error("yamux: receive window exceeded");
      QueueResetLocked(s);
      s->readers.WakeAll();
      s->writers.WakeAll();
    } else {
      s->receive_window -= uint32_t(payload.Len());
      DeliverLocked(s, std::move(payload));
    }
  }
  if (h.flags & yamux::kFin) {
    s->remote_fin = true;
    s->readers.WakeAll();
  }
  if (h.flags & yamux::kRst) {
    if (!s->error) s->error = Error("yamux: stream reset by peer", ErrorKind::kClosed);
    // Clears an earlier FIN, so that the stream counts as reset and not as normally ended.
    s->remote_fin = false;
    s->readers.WakeAll();
    s->writers.WakeAll();
  }
  MaybeForgetLocked(s);
}

// A reset is its reason and then a close frame for the same stream.
void SessionImpl::QueueSudokuResetLocked(uint32_t id, std::string_view reason) {
  auto text = buf::Buffer::New(std::max<size_t>(reason.size(), 1));
  text.Write(std::as_bytes(std::span(reason.data(), reason.size())));
  QueueLocked({.type = sudokumux::kReset, .stream = id, .length = uint32_t(reason.size())}, std::move(text));
  QueueLocked({.type = sudokumux::kClose, .stream = id});
}

void SessionImpl::HandleSudoku(const FrameHeader& h, buf::Buffer& payload) {
  auto it = streams_.find(h.stream);
  StreamStatePtr s = it == streams_.end() ? nullptr : it->second;
  switch (h.type) {
    case sudokumux::kOpen: {
      if (role_ != Role::kServer) return QueueSudokuResetLocked(h.stream, "unexpected open");
      if (h.stream == 0) return QueueSudokuResetLocked(0, "invalid stream id");
      if (s) return QueueSudokuResetLocked(h.stream, "stream already exists");
      auto opened = std::make_shared<StreamState>(h.stream);
      // Queued for accepting first, so a refused stream gets no data. mu_ is held throughout.
      if (!QueueAcceptLocked(opened)) return QueueSudokuResetLocked(h.stream, "accept backlog full");
      // The opener's payload is what the accepted stream reads first.
      if (payload.Len() > 0) DeliverLocked(opened, std::move(payload));
      return;
    }
    case sudokumux::kData:
      // Keep-alives (stream 0), empty frames and data for streams gone or closed are dropped.
      if (!s || payload.Len() == 0 || s->closed || s->remote_fin || s->error) return;
      // This framing has no window to slow the peer, so a reader that falls too far behind loses
      // its own stream while the session goes on.
      if (s->received_bytes + payload.Len() > sudokumux::kStreamBuffer) {
        s->error = Error("mux receive queue full");
        s->reset_sent = true;
        QueueSudokuResetLocked(s->id, "mux receive queue full");
        s->readers.WakeAll();
        s->writers.WakeAll();
        ForgetLocked(s->id, s);
        return;
      }
      DeliverLocked(s, std::move(payload));
      return;
    case sudokumux::kClose:
      if (!s) return;
      s->remote_fin = true;
      s->readers.WakeAll();
      // If this side is still writing, the stream stays in the map as half closed.
      if (s->local_fin || s->closed) ForgetLocked(s->id, s);
      return;
    case sudokumux::kReset: {
      if (!s) return;
      std::string_view text(reinterpret_cast<const char*>(payload.Bytes().data()), payload.Len());
      // Trims whitespace at both ends: for "  timeout\r\n" the first kept index is 2 and the last
      // 8, giving 7 characters. A blank reason becomes "reset".
      const auto first = text.find_first_not_of(" \t\r\n");
      text = first == std::string_view::npos ? std::string_view{}
                                             : text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
      // An error already set is kept, as it came first.
      if (!s->error) s->error = Error(text.empty() ? "reset" : std::string(text), ErrorKind::kClosed);
      s->readers.WakeAll();
      s->writers.WakeAll();
      ForgetLocked(s->id, s);
      return;
    }
    default:
      return;
  }
}

}  // namespace zelk::mux
