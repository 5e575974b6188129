/*
 * Runs HTTP/2 over one connection through nghttp2 and offers each HTTP/2 stream as a connection
 * with a request and a response head. ReadLoop feeds received bytes to the library, whose
 * callbacks update stream states and wake waiting readers. Writers queue buffers on their stream;
 * WriteLoop lets the library pull them into out_, then writes out_ to the connection without the
 * lock. While the loops run, mu_ guards the library handle, the stream map, out_ and the stream
 * states. Init has to succeed before Run starts the loops.
 */
#include "kernel/transport/mux/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>

namespace zelk::mux {
namespace {

constexpr int32_t kStreamWindow = 1 << 20;
// Room for sixteen full stream windows of 1 MiB, so a few unread streams do not stall the rest.
constexpr int32_t kConnectionWindow = 16 << 20;
// Serves twice: as the limit announced to the peer and as the limit assumed for the peer until its
// SETTINGS arrive.
constexpr uint32_t kMaxConcurrentStreams = 1024;
// DATA frames as large as our streams' writes (the library's own cap is 16 KiB).
constexpr uint32_t kMaxFrameSize = 64 * 1024;
// Data a stream hands to the session before its writer waits for the library to take it.
constexpr size_t kStreamSendLimit = 256 * 1024;
constexpr size_t kControlBuffer = 16 * 1024;
constexpr size_t kInlineFrame = 2048;
constexpr size_t kReadBuffer = 64 * 1024;
// Header fields one request or response may carry; a larger block resets its stream.
constexpr size_t kMaxHeadBytes = 64 * 1024;

std::span<const std::byte> AsBytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const std::byte*>(p), n}; }

// The flags make the library keep these pointers instead of copying, so both strings must outlive
// the submission, as string literals do.
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// A field that the library copies when the request or response is submitted.
nghttp2_nv CopiedNv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The entries point into `headers`, which must stay alive and unchanged until the submit call has
// copied them.
std::vector<nghttp2_nv> CopiedNvs(const Headers& headers) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(headers.size());
  for (auto& [name, value] : headers) nv.push_back(CopiedNv(name, value));
  return nv;
}

}  // namespace

// Returns the first exact, case-sensitive match, or null; HTTP/2 field names are lowercase on the
// wire. The pointer is valid as long as `headers` is left unchanged.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (auto& [n, v] : headers)
    if (n == name) return &v;
  return nullptr;
}

// The library calls these from inside nghttp2_session_mem_recv and nghttp2_session_send, which
// both run with mu_ held. They must therefore neither lock mu_ nor wait. `user` is the session
// pointer handed over in Init.
struct H2Session::Callbacks {
  static H2Session* Self(void* user) { return static_cast<H2Session*>(user); }

  // Takes all the bytes at once, so the library does not see a blocked connection; out_ holds them
  // until WriteLoop writes them.
  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    Self(user)->AppendControl(AsBytes(data, length));
    return ssize_t(length);
  }

  // Tells the library how large the stream's next DATA frame may be without copying anything;
  // SendData then moves that many bytes. One frame takes bytes from the front buffer alone, so
  // queued buffers are not merged.
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    auto s = Self(user)->FindLocked(id);
    // This code resets the one stream and leaves the session running.
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (s->sending.empty()) {
      if (s->local_fin) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // The library now stops asking about this stream until ResumeLocked calls
      // nghttp2_session_resume_data; the flag records that the call is due.
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, s->sending.front().Len());
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // Puts the end mark on the last data frame, saving an empty one. With buffers of 3,000 and
    // 5,000 bytes queued after a close, the first frame has 3,000 of 8,000 and no mark, the second
    // has 5,000 of 5,000 and gets it.
    if (s->local_fin && n == s->sending_bytes) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  // The DATA frame's header goes with the control bytes; its payload leaves in the stream's
  // own buffer when it is a whole one.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* user) {
    auto* self = Self(user);
    auto s = self->FindLocked(frame->hd.stream_id);
    // `length` is what ReadData returned for this frame, so a mismatch means broken bookkeeping;
    // this code is fatal to the whole session.
    if (!s || s->sending.empty() || s->sending.front().Len() < length) return NGHTTP2_ERR_CALLBACK_FAILURE;
    self->AppendControl(AsBytes(framehd, 9));
    auto& front = s->sending.front();
    // Small payloads are copied next to their header, a whole buffer is moved out, and a part of a
    // larger one is copied into a new buffer. With a 16,384-byte frame limit and open windows, a
    // 40,000-byte buffer leaves as two copied parts and a moved rest of 7,232 bytes.
    if (length <= kInlineFrame) {
      self->AppendControl(front.Bytes().first(length));
      (void)front.Advance(length);
    } else if (front.Len() == length) {
      self->out_.push_back(std::move(front));
      // Makes AppendControl start a new buffer; otherwise the next frame header would be written
      // into the payload's buffer.
      self->control_open_ = false;
    } else {
      self->out_.push_back(buf::Buffer::New(length));
      self->out_.back().Write(front.Bytes().first(length));
      (void)front.Advance(length);
      self->control_open_ = false;
    }
    // Covers both ways the front is used up; for the moved one it relies on a moved-from buffer
    // reporting itself empty.
    if (s->sending.front().IsEmpty()) s->sending.pop_front();
    bool was_full = s->sending_bytes >= kStreamSendLimit;
    s->sending_bytes -= length;
    // Wakes writers just when the total crosses the limit: from 262,144 down to 245,760 wakes
    // them, the next frame does not.
    if (was_full && s->sending_bytes < kStreamSendLimit) s->writers.WakeAll();
    return 0;
  }

  static ssize_t ReadLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                            uint32_t remote_max_frame, void*) {
    // The smallest of the three keeps a frame within both flow-control windows and the peer's
    // frame size.
    return std::min<ssize_t>({session_window, stream_window, ssize_t(remote_max_frame)});
  }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self->role_ != Role::kServer) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // The state has to be in the map before the fields arrive, because Header finds it by stream
    // id. A client's streams are entered by Request instead.
    auto s = std::make_shared<StreamState>(uint32_t(frame->hd.stream_id));
    self->streams_[s->id] = s;
    return 0;
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    const auto cat = frame->headers.cat;
    // A client keeps the trailer block after the response's body; the head's limit covers both.
    const bool trailer =
        cat == NGHTTP2_HCAT_HEADERS && self->role_ == Role::kClient && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (cat != NGHTTP2_HCAT_RESPONSE && cat != NGHTTP2_HCAT_REQUEST && !trailer) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto s = self->FindLocked(frame->hd.stream_id);
    // Head fields are taken while the head is open and trailer fields once it is done; a block in
    // the wrong phase is skipped.
    if (!s || s->head_done != trailer) return 0;
    // HTTP/2 counts 32 extra bytes per field in a header list's size, so many tiny fields also
    // reach the limit; ":status" with "200" counts as 42.
    s->head_bytes += namelen + valuelen + 32;
    if (s->head_bytes > kMaxHeadBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (trailer) {
      s->trailers.emplace_back(n, v);
      return 0;
    }
    s->head.emplace_back(n, v);
    // The error is stored rather than returned, so the session goes on and this stream's callers
    // get it; StreamHead tests the error before the head.
    if (self->options_.require_ok && n == ":status" && v != "200")
      s->error = Error(fmt::format("{}: unexpected status {}", self->options_.label, v));
    return 0;
  }

  static int FrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = Self(user);
    // Any received frame proves that the peer is alive, not just the answer to a PING.
    if (self->options_.ping_interval.count() > 0) self->last_frame_ = Clock::now();
    // Existing streams may still finish after this. A reason with an error code is kept for
    // WriteLoop, which ends the session with it once the library has nothing left to do.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->draining_ = true;
      if (frame->goaway.error_code != NGHTTP2_NO_ERROR) self->RecordGoaway("peer went away", frame->goaway.error_code);
    }
    // Connection-level frames such as SETTINGS and GOAWAY have stream id 0, which finds no state,
    // so they end here.
    auto s = self->FindLocked(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      s->head_done = true;
      s->readers.WakeAll();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        !self->options_.auto_respond) {
      // The request is complete but unanswered; whoever accepts the stream answers through
      // StreamRespond.
      s->head_done = true;
      if (!self->QueueAcceptLocked(s)) {
        // Erased first, so the later StreamClosed for this id finds no state and does nothing.
        self->streams_.erase(s->id);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
    } else if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->head_done = true;
      // Answered here with 200 before anyone accepts the stream, so StreamRespond will refuse a
      // second response and StreamClose will finish the body instead of refusing the stream.
      s->responded = true;
      nghttp2_data_provider dp{};
      dp.read_callback = ReadData;
      nghttp2_nv status = Nv(":status", "200");
      if (!self->QueueAcceptLocked(s) || nghttp2_submit_response(session, frame->hd.stream_id, &status, 1, &dp) != 0) {
        self->streams_.erase(s->id);
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
    }
    // END_STREAM may sit on the headers when there is no body. For DATA this runs after the
    // frame's DataChunk calls, so the bytes are delivered before readers learn of the end.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->remote_fin = true;
      s->readers.WakeAll();
    }
    return 0;
  }

  static int DataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = Self(user);
    auto s = self->FindLocked(id);
    if (!s || s->closed) {
      // Nobody reads it: give the window back, and tell a peer that goes on writing.
      nghttp2_session_consume(session, id, len);
      // Chunks may still be in flight after the reset, so the flag keeps it to one.
      if (s && !s->reset_sent) {
        s->reset_sent = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
      return 0;
    }
    auto b = buf::Buffer::New(len);
    b.Write(AsBytes(data, len));
    // The window is not given back here but in OnConsumedLocked, so a peer whose data is left
    // unread stalls after 1 MiB.
    self->DeliverLocked(s, std::move(b));
    return 0;
  }

  // A connection error either side declared: the session ends with it.
  static int FrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
      Self(user)->RecordGoaway("connection error", frame->goaway.error_code);
    return 0;
  }

  static int StreamClosed(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = Self(user);
    auto s = self->FindLocked(id);
    if (!s) return 0;
    auto& label = self->options_.label;
    // An error code no longer matters once both sides have finished and the send queue is empty.
    if (code != NGHTTP2_NO_ERROR && !s->error && !(s->remote_fin && s->local_fin && s->sending.empty()))
      s->error = Error(fmt::format("{}: stream reset: {}", label, nghttp2_http2_strerror(code)), ErrorKind::kClosed);
    // Even without an error code, a close before the peer's END_STREAM is an error, so a reader
    // cannot take a cut-off body for a complete one.
    if (!s->remote_fin && !s->error) s->error = Error(label + ": stream closed", ErrorKind::kClosed);
    s->readers.WakeAll();
    s->writers.WakeAll();
    self->ForgetLocked(uint32_t(id), s);
    return 0;
  }
};

H2Session::H2Session(netio::ConnPtr conn, Role role, H2Options options)
    : SessionBase(std::move(conn), role), options_(std::move(options)) {}

// The loops own a shared_ptr to the session, so none of them is still using h2_ here. It is null
// if Init could not create it.
H2Session::~H2Session() {
  if (h2_) nghttp2_session_del(h2_);
}

Result<void> H2Session::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_send_callback(cb, Callbacks::Send);
  nghttp2_session_callbacks_set_send_data_callback(cb, Callbacks::SendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cb, Callbacks::ReadLength);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::StreamClosed);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::FrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without automatic updates the peer regains window when nghttp2_session_consume is called,
  // which ties its sending rate to the readers' pace.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kMaxConcurrentStreams);
  int rv = role_ == Role::kClient ? nghttp2_session_client_new2(&h2_, cb, this, opt)
                                  : nghttp2_session_server_new2(&h2_, cb, this, opt);
  // The library copies the options and callbacks at creation, so both are freed here whether or
  // not it succeeded.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return Failf("{}: {}", options_.label, nghttp2_strerror(rv));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
  };
  std::lock_guard lock(mu_);
  // The SETTINGS window covers streams only; the connection's window, stream 0, has to be raised
  // by a call of its own. Both merely queue frames, which WriteLoop sends on its first pass.
  if ((rv = nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings, std::size(settings))) != 0 ||
      (rv = nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow)) != 0)
    return Failf("{}: {}", options_.label, nghttp2_strerror(rv));
  return {};
}

void H2Session::Run(boost::asio::any_io_executor executor) {
  // The session must already be owned by a shared_ptr. Each loop's lambda holds a copy, which
  // keeps the session alive until that loop returns.
  auto self = std::static_pointer_cast<H2Session>(shared_from_this());
  boost::asio::co_spawn(
      executor, [self]() { return self->ReadLoop(); }, boost::asio::detached);
  boost::asio::co_spawn(
      executor, [self]() { return self->WriteLoop(); }, boost::asio::detached);
  {
    std::lock_guard lock(mu_);
    // Set before PingLoop is spawned, so the first interval counts from now and not from an unset
    // time.
    last_frame_ = Clock::now();
  }
  // Only a client probes its peer, and an interval of zero turns the probing off.
  if (role_ == Role::kClient && options_.ping_interval.count() > 0)
    boost::asio::co_spawn(
        executor, [self]() { return self->PingLoop(); }, boost::asio::detached);
}

netio::ConnPtr H2Session::WrapLocked(const StreamStatePtr& s) {
  return std::make_shared<H2Stream>(shared_from_this(), s);
}

StreamStatePtr H2Session::FindLocked(int32_t id) const {
  auto it = streams_.find(uint32_t(id));
  return it == streams_.end() ? nullptr : it->second;
}

// Packs small frames and frame headers together. control_open_ means that out_.back() is a control
// buffer with possible room, so it may be true only while out_ is not empty. With 100 bytes free
// and 300 to add, 100 fill the old buffer and 200 start a new one.
void H2Session::AppendControl(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (!control_open_ || out_.back().FreeLen() == 0) {
      out_.push_back(buf::Buffer::New(std::max(kControlBuffer, bytes.size())));
      control_open_ = true;
    }
    bytes = bytes.subspan(out_.back().Write(bytes));
  }
}

void H2Session::RecordGoaway(std::string_view what, uint32_t code) {
  // The first reason is kept; later ones are often its consequences.
  if (!goaway_) goaway_ = Error(fmt::format("{}: {}: {}", options_.label, what, nghttp2_http2_strerror(code)));
}

void H2Session::FailH2Locked(std::string what, int code) {
  FailLocked(Error(fmt::format("{}: {}: {}", options_.label, what, nghttp2_strerror(code))));
}

void H2Session::ResumeLocked(const StreamStatePtr& s) {
  // The library is told to resume only a stream it had deferred; the writer is woken in either
  // case, as it may be asleep.
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(h2_, int32_t(s->id));
  }
  writer_wake_.WakeAll();
}

// A plain stream is one POST whose request and response bodies are its two directions. It returns
// without waiting for the response head.
Result<netio::ConnPtr> H2Session::Open() {
  static const Headers kMuxRequest = {
      {":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {":authority", "mux.zelk.arpa"}};
  auto s = Request(kMuxRequest);
  if (!s) return Fail(s.error());
  return netio::ConnPtr(std::move(*s));
}

Result<H2StreamPtr> H2Session::Request(const Headers& headers) {
  auto nv = CopiedNvs(headers);
  // Held from the submission until the state is in the map, so WriteLoop cannot make the library
  // call ReadData for an id that FindLocked does not know.
  std::lock_guard lock(mu_);
  if (closed_) return Fail(*error_);
  nghttp2_data_provider dp{};
  dp.read_callback = Callbacks::ReadData;
  int32_t id = nghttp2_submit_request(h2_, nullptr, nv.data(), nv.size(), &dp, nullptr);
  // A negative id is a library error, for example when the connection has used up its stream ids.
  if (id < 0) return Failf("{}: {}", options_.label, nghttp2_strerror(id));
  auto s = std::make_shared<StreamState>(uint32_t(id));
  streams_[s->id] = s;
  writer_wake_.WakeAll();
  return std::static_pointer_cast<H2Stream>(WrapLocked(s));
}

netio::Task<Result<H2StreamPtr>> H2Session::AcceptRequest() {
  auto c = co_await Accept();
  if (!c) co_return Fail(c.error());
  // The downcast relies on accepted streams having been made by WrapLocked.
  co_return std::static_pointer_cast<H2Stream>(std::move(*c));
}

// Waits until the head is complete. The waker is registered under the same lock as the checks, so
// a change cannot slip in between them. Readers are also woken for other events, which is why each
// wake leads back to the checks.
netio::Task<Result<Headers>> H2Session::StreamHead(StreamStatePtr s) {
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu_);
      if (s->error) co_return Fail(*s->error);
      // Tested before the closed states, so a head that has arrived can still be read after a
      // close.
      if (s->head_done) co_return s->head;
      if (s->closed) co_return Fail(ErrNetClosing());
      if (closed_) co_return Fail(*error_);
      s->readers.Add(w, 0);
    }
    int index = co_await w->Wait();
    {
      std::lock_guard lock(mu_);
      s->readers.Remove(w.get());
    }
    if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
  }
}

Result<void> H2Session::StreamRespond(const StreamStatePtr& s, int status, const Headers& headers) {
  Headers all;
  all.reserve(headers.size() + 1);
  // HTTP/2 requires pseudo-header fields ahead of the regular ones, so the status goes first.
  all.emplace_back(":status", std::to_string(status));
  all.insert(all.end(), headers.begin(), headers.end());
  auto nv = CopiedNvs(all);
  std::lock_guard lock(mu_);
  if (s->error) return Fail(*s->error);
  if (s->closed) return Fail(ErrNetClosing());
  if (closed_) return Fail(*error_);
  if (role_ != Role::kServer || s->responded) return Failf("{}: response already sent", options_.label);
  nghttp2_data_provider dp{};
  dp.read_callback = Callbacks::ReadData;
  // The body follows later through StreamWrite; until then ReadData defers the stream.
  if (int rv = nghttp2_submit_response(h2_, int32_t(s->id), nv.data(), nv.size(), &dp); rv != 0)
    return Failf("{}: {}", options_.label, nghttp2_strerror(rv));
  s->responded = true;
  writer_wake_.WakeAll();
  return {};
}

netio::Task<Result<Headers>> H2Stream::Head() { return static_cast<H2Session&>(*session_).StreamHead(state_); }

Result<void> H2Stream::Respond(int status, const Headers& headers) {
  return static_cast<H2Session&>(*session_).StreamRespond(state_, status, headers);
}

Headers H2Stream::Trailers() const { return static_cast<H2Session&>(*session_).StreamTrailers(state_); }

Headers H2Session::StreamTrailers(const StreamStatePtr& s) {
  std::lock_guard lock(mu_);
  // Empty until the peer's END_STREAM, so a block still being received is not returned in part.
  return s->remote_fin ? s->trailers : Headers{};
}

netio::Task<void> H2Stream::Ended() { return static_cast<H2Session&>(*session_).StreamEnded(state_); }

netio::Task<void> H2Session::StreamEnded(StreamStatePtr s) {
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu_);
      // The peer's END_STREAM alone does not finish the wait, since remote_fin is not among these
      // conditions.
      if (s->error || s->closed || closed_) co_return;
      s->readers.Add(w, 0);
    }
    int index = co_await w->Wait();
    {
      std::lock_guard lock(mu_);
      s->readers.Remove(w.get());
    }
    if (index == notify::kCanceled) co_return;
  }
}

// Queues the payload and returns; success means accepted for sending, not sent. While the stream
// is at its limit the call waits until SendData drains it, the stream or session ends, or the
// deadline passes.
netio::Task<Result<void>> H2Session::StreamWrite(StreamStatePtr s, buf::Buffer payload) {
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
      // The limit is tested before adding, so a payload is taken whole and may overshoot: 262,143
      // queued plus 100,000 gives 362,143, and the next writer waits.
      if (s->sending_bytes < kStreamSendLimit) {
        s->sending_bytes += payload.Len();
        s->sending.push_back(std::move(payload));
        ResumeLocked(s);
        co_return Result<void>{};
      }
      s->writers.Add(w, 0);
    }
    // A timeout is not told apart here; the next pass finds the deadline closed and returns the
    // error.
    int index = co_await WaitWithDeadline(w, deadline);
    {
      std::lock_guard lock(mu_);
      s->writers.Remove(w.get());
    }
    if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
  }
}

Result<void> H2Session::StreamCloseWrite(const StreamStatePtr& s) {
  std::lock_guard lock(mu_);
  if (s->local_fin || s->closed) return {};
  if (s->error) return Fail(*s->error);
  // Data already queued is still sent; ReadData adds the end mark after the last byte.
  s->local_fin = true;
  if (!closed_) ResumeLocked(s);
  // Writers waiting for room return ErrClosedPipe now instead of sleeping on.
  s->writers.WakeAll();
  return {};
}

void H2Session::StreamClose(const StreamStatePtr& s) {
  std::lock_guard lock(mu_);
  if (s->closed) return;
  s->closed = true;
  // Unread bytes still count against the connection's window, so they are credited back below;
  // otherwise each abandoned stream would shrink what the others can receive.
  size_t dropped = DropReceivedLocked(s);
  if (!closed_) {
    if (dropped) nghttp2_session_consume(h2_, int32_t(s->id), dropped);
    if (role_ == Role::kServer && !s->responded && !s->error) {
      // Left unanswered: nothing will be sent on it.
      s->reset_sent = true;
      nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, int32_t(s->id), NGHTTP2_REFUSED_STREAM);
      writer_wake_.WakeAll();
    } else if (!s->local_fin && !s->error) {
      // A normal close ends just the sending side and lets queued data go out. A peer that keeps
      // writing is reset by DataChunk.
      s->local_fin = true;
      ResumeLocked(s);
    }
  }
  s->readers.WakeAll();
  s->writers.WakeAll();
}

bool H2Session::Draining() const {
  std::lock_guard lock(mu_);
  return closed_ || draining_;
}

// Lets PingLoop finish at once instead of sleeping until its timer.
void H2Session::OnFailLocked() { ping_wake_.WakeAll(); }

void H2Session::OnConsumedLocked(const StreamStatePtr& s, size_t n) {
  nghttp2_session_consume(h2_, int32_t(s->id), n);
  // Consuming may queue a WINDOW_UPDATE, which goes out only when WriteLoop runs.
  writer_wake_.WakeAll();
}

netio::Task<void> H2Session::ReadLoop() {
  auto b = buf::Buffer::New(kReadBuffer);
  for (;;) {
    // The one buffer can be reused because DataChunk copies the payload out before
    // nghttp2_session_mem_recv returns.
    b.Reset();
    auto r = co_await conn_->ReadBuffer(b);
    if (!r) {
      // A plain end of input becomes a kClosed error that names the session; other read errors
      // pass through unchanged.
      Abort(r.error().Is(ErrorKind::kEof) ? Error::Wrap((options_.label == "h2mux" ? "mux" : options_.label) +
                                                            ": session ended: " + r.error().Message(),
                                                        ErrorKind::kClosed, r.error())
                                          : r.error());
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      auto bytes = b.Bytes();
      auto n = nghttp2_session_mem_recv(h2_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      if (n < 0) FailH2Locked("bad input", int(n));
      // Input can queue replies, such as acknowledgements of SETTINGS and PING, and WriteLoop has
      // to send them.
      writer_wake_.WakeAll();
      if (!closed_) continue;
    }
    (void)conn_->Close();
    co_return;
  }
}

// The one place that writes to the connection, which keeps the frames in the order the library
// made them. Each pass collects output under the lock and writes it without, so streams can queue
// more while the connection is slow.
netio::Task<void> H2Session::WriteLoop() {
  for (;;) {
    std::vector<buf::Buffer> out;
    auto w = notify::Waker::Make();
    bool failed = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      if (int rv = nghttp2_session_send(h2_); rv != 0) {
        FailH2Locked("send", rv);
        // The library wants neither input nor output once a GOAWAY has taken effect and the last
        // stream is gone. out_ must be empty as well, so the final frames are written first and
        // the next pass ends the session.
        failed = true;
      } else if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_) && out_.empty()) {
        FailLocked(goaway_ ? *goaway_ : Error(options_.label + ": session ended", ErrorKind::kClosed));
        failed = true;
      }
      out.swap(out_);
      // out_ is now empty, so AppendControl must not touch its back buffer.
      control_open_ = false;
      // Registered under the lock that found nothing to send, so a frame queued right afterwards
      // still wakes this loop.
      if (out.empty() && !failed) writer_wake_.Add(w, 0);
    }
    if (failed) {
      (void)conn_->Close();
      co_return;
    }
    if (out.empty()) {
      int index = co_await w->Wait();
      std::lock_guard lock(mu_);
      writer_wake_.Remove(w.get());
      if (index == notify::kCanceled) co_return;
      continue;
    }
    for (auto& b : out) {
      if (auto r = co_await conn_->WriteBuffer(std::move(b)); !r) {
        Abort(r.error());
        co_return;
      }
    }
  }
}

// Keeps at most one PING outstanding. With an interval of 50 ms and a timeout of 100, a PING sent
// at 50 and answered at 51 is noticed at the wake at 150, where the next one is sent at once
// because 150 is past 51 + 50.
netio::Task<void> H2Session::PingLoop() {
  auto self = shared_from_this();
  std::optional<TimePoint> ping_sent;
  for (;;) {
    auto w = notify::Waker::Make();
    TimePoint wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      auto now = Clock::now();
      // A frame received after the PING was sent, whatever its type, settles it.
      if (ping_sent && last_frame_ > *ping_sent) ping_sent.reset();
      if (ping_sent) {
        wake = *ping_sent + options_.ping_timeout;
        if (now >= wake) {
          FailLocked(Error(options_.label + ": ping timeout", ErrorKind::kTimeout));
          // Leaves the loop and with it the lock's scope, so the connection is closed without
          // holding mu_.
          break;
        }
      } else if (now >= last_frame_ + options_.ping_interval) {
        nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr);
        writer_wake_.WakeAll();
        ping_sent = now;
        wake = now + options_.ping_timeout;
      } else {
        wake = last_frame_ + options_.ping_interval;
      }
      // Index 1 marks a wake by OnFailLocked and the timer uses 0, so below anything but 0 ends
      // the loop.
      ping_wake_.Add(w, 1);
    }
    // The callback holds its own reference to the waker, which keeps it valid should the timer
    // fire late.
    auto timer = AfterFuncAt(wake, [w] { w->Wake(0); });
    int index = co_await w->Wait();
    timer.Stop();
    std::lock_guard lock(mu_);
    ping_wake_.Remove(w.get());
    if (index != 0) co_return;
  }
  (void)conn_->Close();
}

Result<std::shared_ptr<H2Session>> StartHttp2(netio::ConnPtr conn, Role role, H2Options options,
                                              boost::asio::any_io_executor executor) {
  auto s = std::make_shared<H2Session>(std::move(conn), role, std::move(options));
  // Init's frames must be queued before the loops start; on failure no loop has been spawned and
  // the session is dropped here.
  if (auto r = s->Init(); !r) return Fail(r.error());
  s->Run(std::move(executor));
  return s;
}

// The generic entry point: an HTTP/2 session with default options, returned as the base session
// type.
Result<SessionPtr> StartH2Session(netio::ConnPtr conn, Role role, boost::asio::any_io_executor executor) {
  auto s = StartHttp2(std::move(conn), role, {}, std::move(executor));
  if (!s) return Fail(s.error());
  return SessionPtr(std::move(*s));
}

}  // namespace zelk::mux
