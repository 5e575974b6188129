/*
 * Carries many streams over one carrier as frames. Outgoing data goes from a stream through
 * WriteDataFrame to WriteConn, which puts all writes on the session's strand under one lock and,
 * on a client, shapes the first ones by the padding scheme. Incoming frames are read by one loop
 * and handled in order, with data passed to the stream's pipe. A stream holds its session and the
 * session's map holds the stream; closing either side takes the stream out of the map. Die hooks
 * tell the owner that a stream or session ended.
 */
#include "kernel/transport/anytls/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "kernel/common/log/log.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/transport/anytls/frame.h"

namespace zelk::anytls {
namespace {

namespace asio = boost::asio;

constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
constexpr auto kOpenCheckTimeout = std::chrono::seconds(3);

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string_view Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// "v" as a decimal number, when it is one.
std::optional<uint64_t> VersionOf(const StringMap& m) {
  // A value such as "2x" is no version, and the caller treats it like a missing one.
  const auto v = m.find("v");
  if (v == m.end() || v->second.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(v->second.data(), v->second.data() + v->second.size(), out);
  if (ec != std::errc() || end != v->second.data() + v->second.size()) return std::nullopt;
  return out;
}

}  // namespace

// ---- Stream ----

Stream::Stream(uint32_t id, SessionPtr session) : id_(id), session_(std::move(session)) {
  // HandleFrame writes received data into one end, and Read takes it from the other.
  auto [w, r] = deadline::Pipe();
  pipe_w_ = std::move(w);
  pipe_r_ = std::move(r);
}

Stream::~Stream() = default;

netio::Addr Stream::LocalAddr() const { return session_->conn_->LocalAddr(); }
netio::Addr Stream::RemoteAddr() const { return session_->conn_->RemoteAddr(); }

Result<void> Stream::SetWriteDeadline(TimePoint t) {
  std::lock_guard l(mu_);
  // Kept in the stream and not set on the carrier, which other streams share. Write compares it
  // once before sending, so it does not interrupt a write already under way.
  write_deadline_ = t;
  return {};
}

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard l(mu_);
  die_hook_ = std::move(hook);
}

netio::Task<Result<size_t>> Stream::Read(std::span<std::byte> p) {
  auto n = co_await pipe_r_->Read(p);
  // The pipe reports just its own closing; the recorded error tells the reader why the stream
  // ended.
  if (!n) {
    std::lock_guard l(mu_);
    if (die_err_) co_return Fail(*die_err_);
  }
  co_return n;
}

netio::Task<Result<size_t>> Stream::Write(std::span<const std::byte> p) {
  {
    // The lock covers the checks alone and is released before the coroutine suspends in the
    // session's write.
    std::lock_guard l(mu_);
    if (write_deadline_ != TimePoint{} && Clock::now() >= write_deadline_) co_return Fail(ErrTimeout());
    if (die_err_) co_return Fail(*die_err_);
  }
  co_return co_await session_->WriteDataFrame(id_, p);
}

// Decides which of several closers wins: the first gets true and its error stays, the others get
// false. The error is stored before the pipe is closed, so a reader woken by the closing finds it.
bool Stream::MarkDead(Error err) {
  {
    std::lock_guard l(mu_);
    if (dead_) return false;
    dead_ = true;
    die_err_ = std::move(err);
  }
  (void)pipe_r_->Close();
  return true;
}

void Stream::RunDieHook() {
  std::function<void()> hook;
  {
    std::lock_guard l(mu_);
    // Taking the hook out makes it run once at most. It is called without the lock because it can
    // close the session, which comes back to this stream and locks mu_ again.
    hook = std::exchange(die_hook_, nullptr);
  }
  if (hook) hook();
}

// Ends the stream without a close frame, for when the peer has closed it or the whole session is
// going down.
void Stream::CloseLocally() {
  if (MarkDead(ErrNetClosing())) RunDieHook();
}

Result<void> Stream::CloseWithError(Error err, bool sendClose) {
  // A later close changes nothing and returns the error of the first one.
  if (!MarkDead(std::move(err))) {
    std::lock_guard l(mu_);
    return Fail(*die_err_);
  }
  // The coroutine gets the session and the id by value, so it does not depend on this stream
  // living until the frame is written.
  if (sendClose && !session_->IsClosed()) {
    // The frame goes out in turn with the session's other writes.
    asio::co_spawn(
        session_->strand_,
        [](SessionPtr s, uint32_t id) -> netio::Task<void> { (void)co_await s->StreamClosed(id); }(session_, id_),
        asio::detached);
  }
  RunDieHook();
  return {};
}

Result<void> Stream::Close() { return CloseWithError(ErrClosedPipe()); }

netio::Task<Result<void>> Stream::HandshakeSuccess() {
  // The flag is shared with HandshakeFailure, so one outcome is sent at most. A peer below version
  // 2 is sent nothing, yet the call succeeds.
  if (reported_.exchange(true) || session_->PeerVersion() < 2) co_return Result<void>{};
  auto w = co_await session_->WriteControlFrame(kStreamOpenResult, id_, {});
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> Stream::HandshakeFailure(Error err) {
  if (reported_.exchange(true) || session_->PeerVersion() < 2) co_return Result<void>{};
  const std::string text = err.Message();
  // The text marks the failure: the receiver takes a result frame without a payload as success.
  auto w = co_await session_->WriteControlFrame(kStreamOpenResult, id_, Bytes(text));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// ---- Session ----

Session::Session(netio::ConnPtr conn, PaddingRefPtr padding, bool client, asio::any_io_executor strand)
    : conn_(std::move(conn)), padding_(std::move(padding)), client_(client), strand_(std::move(strand)) {
  // The server side writes its frames unpadded.
  send_padding_ = client_;
}

Session::~Session() { CancelOpenCheck(); }

SessionPtr Session::NewClient(netio::ConnPtr conn, PaddingRefPtr padding, std::string clientMetadata,
                              asio::any_io_executor strand) {
  SessionPtr s(new Session(std::move(conn), std::move(padding), true, std::move(strand)));
  s->client_metadata_ = std::move(clientMetadata);
  return s;
}

SessionPtr Session::NewServer(netio::ConnPtr conn, PaddingRefPtr padding, NewStreamFunc onNewStream,
                              asio::any_io_executor strand) {
  SessionPtr s(new Session(std::move(conn), std::move(padding), false, std::move(strand)));
  s->on_new_stream_ = std::move(onNewStream);
  return s;
}

void Session::SetDieHook(std::function<void()> hook) {
  std::lock_guard l(hook_mu_);
  die_hook_ = std::move(hook);
}

// On a server this returns when the session has ended. On a client it returns once the settings
// are queued, with the receive loop running on its own.
netio::Task<void> Session::Run() {
  auto self = shared_from_this();
  if (!client_) {
    (void)co_await RecvLoop();
    (void)Close();
    co_return;
  }
  // The digest lets the server see whether the client's scheme differs from its own, and send its
  // own if so.
  StringMap settings{{"v", "2"}, {"client", client_metadata_}, {"padding-md5", padding_->Load()->Md5}};
  // Set before the settings are written, so that they are held back. The first stream's open frame
  // joins them, and the next write, normally that stream's first data, carries all three as packet
  // 1 of the padding scheme.
  buffering_ = true;
  const std::string text = ToBytes(settings);
  (void)co_await WriteControlFrame(kClientSettings, 0, Bytes(text));
  asio::co_spawn(
      strand_,
      [](SessionPtr s) -> netio::Task<void> {
        (void)co_await s->RecvLoop();
        (void)s->Close();
      }(self),
      asio::detached);
}

Result<void> Session::Close() {
  // The exchange lets one caller through; a second call, also one made from a hook below, returns
  // at once.
  if (closed_.exchange(true)) return Fail(ErrClosedPipe());
  (void)conn_->SetDeadline(Clock::now());
  std::function<void()> hook;
  {
    std::lock_guard l(hook_mu_);
    hook = std::exchange(die_hook_, nullptr);
  }
  // Runs before the streams are closed, so the pool has already dropped the session when their
  // hooks fire.
  if (hook) hook();
  std::map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard l(streams_mu_);
    // Emptying the map also breaks the ownership circle between the session and its streams.
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->CloseLocally();
  CancelOpenCheck();
  return conn_->Close();
}

void Session::ArmOpenCheck() {
  std::weak_ptr<Session> weak = weak_from_this();
  std::lock_guard l(syn_mu_);
  // The session has a single timer, so a newer stream's check replaces the one still running.
  if (syn_done_) syn_done_->Stop();
  syn_done_ = AfterFunc(kOpenCheckTimeout, [weak] {
    if (auto s = weak.lock()) (void)s->Close();
  });
}

void Session::CancelOpenCheck() {
  std::lock_guard l(syn_mu_);
  if (syn_done_) syn_done_->Stop();
  syn_done_.reset();
}

netio::Task<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return Fail(ErrClosedPipe());
  const uint32_t id = ++stream_id_;
  auto stream = std::make_shared<Stream>(id, shared_from_this());
  // The version is known once the server's settings have arrived. Armed before the open frame goes
  // out, the check covers the write as well; if no result frame comes within 3 seconds, the whole
  // session is closed.
  if (id >= 2 && peer_version_.load() >= 2) ArmOpenCheck();
  if (auto w = co_await WriteControlFrame(kStreamOpen, id, {}); !w) co_return Fail(w.error());
  {
    std::lock_guard l(streams_mu_);
    // Close sets the flag before it takes this lock to empty the map. So either the flag is seen
    // here, or Close finds the stream in the map and ends it.
    if (IsClosed()) co_return Fail(ErrClosedPipe());
    streams_[id] = stream;
  }
  co_return stream;
}

netio::Task<Result<size_t>> Session::WriteControlFrame(uint8_t cmd, uint32_t sid, std::span<const std::byte> payload) {
  std::vector<std::byte> b;
  const size_t n = std::min(payload.size(), kMaxPayload);  // a longer text is cut
  b.reserve(kHeaderSize + n);
  AppendHeader(b, cmd, sid, uint16_t(n));
  b.insert(b.end(), payload.begin(), payload.begin() + std::ptrdiff_t(n));
  (void)conn_->SetWriteDeadline(Clock::now() + kControlWriteTimeout);
  // Here a failed or timed-out write ends the whole session, whereas WriteDataFrame hands the
  // error to its caller.
  auto w = co_await WriteConn(std::move(b));
  if (!w) {
    (void)Close();
    co_return Fail(w.error());
  }
  (void)conn_->SetWriteDeadline(netio::kNoDeadline);
  co_return n;
}

netio::Task<Result<size_t>> Session::WriteDataFrame(uint32_t sid, std::span<const std::byte> data) {
  if (data.empty()) co_return size_t{0};
  std::vector<std::byte> b;
  b.reserve(data.size() + kHeaderSize * (data.size() / kMaxPayload + 1));
  // 70000 bytes become frames of 65535 and 4465 bytes, in one buffer and one write, so no other
  // stream's frame falls between them. The count returned leaves the headers out.
  for (size_t at = 0; at < data.size(); at += kMaxPayload) {
    const size_t n = std::min(kMaxPayload, data.size() - at);
    AppendHeader(b, kStreamData, sid, uint16_t(n));
    b.insert(b.end(), data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + n));
  }
  auto w = co_await WriteConn(std::move(b));
  if (!w) co_return Fail(w.error());
  co_return data.size();
}

netio::Task<Result<size_t>> Session::WriteConn(std::vector<std::byte> b) {
  // The carrier is written on the session's strand, one write at a time.
  auto op = [](SessionPtr s, std::vector<std::byte> b) -> netio::Task<Result<size_t>> {
    // Held until the write has finished, across its suspensions, so the pieces of a padded write
    // are not mixed with another frame.
    auto guard = co_await ScopedLock(s->conn_mu_);
    if (s->buffering_) {
      // Held-back bytes are reported as written; an error of the carrier shows up at the write
      // that sends them.
      s->buffer_.insert(s->buffer_.end(), b.begin(), b.end());
      // The first stream's opening is the last frame held back.
      if (b.size() >= 1 && uint8_t(b[0]) == kStreamOpen) s->buffering_ = false;
      co_return b.size();
    }
    if (!s->buffer_.empty()) {
      // The held-back frames were queued earlier, so they go in front. The result may then count
      // more bytes than the caller passed, and both callers return their own count.
      b.insert(b.begin(), s->buffer_.begin(), s->buffer_.end());
      s->buffer_.clear();
    }
    if (s->send_padding_) co_return co_await s->WritePadded(std::move(b));
    co_return co_await s->conn_->Write(b);
  };
  co_return co_await asio::co_spawn(strand_, op(shared_from_this(), std::move(b)), asio::use_awaitable);
}

netio::Task<Result<size_t>> Session::WritePadded(std::vector<std::byte> b) {
  const uint32_t pkt = ++pkt_counter_;
  // Loaded once, so a scheme update arriving during the writes below takes effect with the next
  // packet.
  const PaddingPtr pad = padding_->Load();
  // With the default stop of 8, packets 1 to 7 are shaped; packet 8 and all later writes go out as
  // they are.
  if (pkt >= pad->Stop) {
    send_padding_ = false;
    co_return co_await conn_->Write(b);
  }
  std::span<const std::byte> rest(b);
  size_t total = 0;
  // With sizes 9 and 700 and 100 bytes to send, the first write takes 9 bytes. The second takes
  // the other 91, a 7-byte header and 602 filler bytes, 700 in all.
  for (const int64_t size : pad->GenerateRecordPayloadSizes(pkt)) {
    if (size == kCheckMark) {
      // Once the data is used up, a check mark ends the packet and saves the filler of the
      // remaining sizes.
      if (rest.empty()) break;
      continue;
    }
    const size_t l = size_t(size);
    if (rest.size() > l) {
      if (auto w = co_await conn_->Write(rest.first(l)); !w) co_return Fail(w.error());
      total += l;
      rest = rest.subspan(l);
    } else if (!rest.empty()) {
      std::vector<std::byte> out(rest.begin(), rest.end());
      // Filler needs room for its header and at least one byte. With size 100, 92 bytes of data
      // get 1 byte of filler, while 93 or more are sent alone.
      if (l > rest.size() + kHeaderSize) {
        const size_t g = l - rest.size() - kHeaderSize;
        AppendHeader(out, kFiller, 0, uint16_t(g));
        out.resize(out.size() + g);
      }
      if (auto w = co_await conn_->Write(out); !w) co_return Fail(w.error());
      total += rest.size();
      rest = {};
    } else {
      // With no data left the write is pure filler. The size counts the filler without its header
      // here, so 500 puts 507 bytes on the carrier.
      std::vector<std::byte> out;
      AppendHeader(out, kFiller, 0, uint16_t(l));
      out.resize(out.size() + l);
      if (auto w = co_await conn_->Write(out); !w) co_return Fail(w.error());
    }
  }
  // Data beyond the listed sizes goes out in one piece, as does everything when the scheme has no
  // line for this packet.
  if (!rest.empty()) {
    auto w = co_await conn_->Write(rest);
    if (!w) co_return Fail(w.error());
    total += *w;
  }
  co_return total;
}

netio::Task<Result<void>> Session::StreamClosed(uint32_t sid) {
  if (IsClosed()) co_return Fail(ErrClosedPipe());
  auto w = co_await WriteControlFrame(kStreamClose, sid, {});
  {
    std::lock_guard l(streams_mu_);
    // Erased whether or not the frame could be sent, so a closed stream does not linger in the
    // map.
    streams_.erase(sid);
  }
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

void Session::StartStream(StreamPtr s) {
  // A client session is made without a handler, so a stream opened by the server is closed at
  // once.
  if (!on_new_stream_) {
    (void)s->CloseWithError(ErrClosedPipe());
    return;
  }
  // Spawned apart, so the receive loop goes on to the next frame while the handler runs.
  asio::co_spawn(NewStrandOf(strand_), on_new_stream_(std::move(s)), asio::detached);
}

netio::Task<Result<void>> Session::RecvLoop() {
  RawHeader h;
  std::vector<std::byte> payload;
  for (;;) {
    if (IsClosed()) co_return Fail(ErrClosedPipe());
    if (auto r = co_await netio::ReadFull(*conn_, h.b); !r) co_return Fail(r.error());
    const uint8_t cmd = h.Cmd();
    // An unknown command is taken to have no payload: the bytes after its header are read as the
    // next header.
    if (cmd > kServerSettings) continue;
    payload.clear();
    if (HasPayload(cmd) && h.Length() > 0) {
      payload.resize(h.Length());
      if (auto r = co_await netio::ReadFull(*conn_, payload); !r) co_return Fail(r.error());
    }
    // Waited for before the next header is read, so frames take effect in order and the payload
    // buffer can be reused. A stream whose pipe is slow to take its data holds up the frames
    // behind it.
    auto handled = co_await HandleFrame(h, payload);
    if (!handled) co_return handled;
    if (IsClosed()) co_return Result<void>{};
  }
}

// A frame whose payload has been read. An error, or a closed session, ends the loop.
netio::Task<Result<void>> Session::HandleFrame(const RawHeader& h, std::vector<std::byte>& payload) {
  const uint32_t sid = h.StreamID();
  switch (h.Cmd()) {
    case kStreamOpen: {
      // Settings have to come before the first stream. Otherwise the client is sent an alert and
      // the session is closed, which ends the receive loop although the result here is a success.
      if (!client_ && !settings_received_) {
        static constexpr std::string_view kNoSettings = "client did not send its settings";
        (void)co_await WriteControlFrame(kAlert, 0, Bytes(kNoSettings));
        (void)Close();
        co_return Result<void>{};
      }
      StreamPtr fresh;
      {
        std::lock_guard l(streams_mu_);
        // A second open for an id in use is ignored, and the existing stream carries on.
        if (!streams_.contains(sid)) {
          fresh = std::make_shared<Stream>(sid, shared_from_this());
          streams_[sid] = fresh;
        }
      }
      if (fresh) StartStream(std::move(fresh));
      break;
    }
    case kStreamData: {
      if (payload.empty()) break;
      StreamPtr s;
      {
        std::lock_guard l(streams_mu_);
        // The pointer is copied under the lock and used after its release, since the write below
        // can suspend. Data for an unknown id is dropped.
        if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
      }
      // The result is ignored because a stream closed on this side must not end the session for
      // the others.
      if (s) (void)co_await s->pipe_w_->Write(payload);
      break;
    }
    case kStreamClose: {
      StreamPtr s;
      {
        std::lock_guard l(streams_mu_);
        if (auto it = streams_.find(sid); it != streams_.end()) {
          s = std::move(it->second);
          // Removed here because CloseLocally leaves the map alone and sends no close frame back.
          streams_.erase(it);
        }
      }
      if (s) s->CloseLocally();
      break;
    }
    case kClientSettings: {
      if (client_) break;
      const StringMap m = StringMapFromBytes(Text(payload));
      const PaddingPtr pad = padding_->Load();
      const auto md5 = m.find("padding-md5");
      // A missing digest compares as an empty text, so such a client is sent the scheme too.
      if ((md5 == m.end() ? std::string() : md5->second) != pad->Md5) {
        if (auto w = co_await WriteControlFrame(kPaddingSchemeUpdate, 0, Bytes(pad->RawScheme)); !w) {
          co_return Fail(w.error());
        }
      }
      // A client without a version, or below 2, gets no settings in return, and the handshake
      // results stay unsent for it.
      if (auto v = VersionOf(m); v && *v >= 2) {
        peer_version_ = uint8_t(*v);
        const std::string text = ToBytes({{"v", "2"}});
        if (auto w = co_await WriteControlFrame(kServerSettings, 0, Bytes(text)); !w) co_return Fail(w.error());
      }
      settings_received_ = true;
      break;
    }
    case kAlert:
      if (payload.empty()) break;
      // Both sides close on an alert with a text; the client also logs it.
      if (client_) log::Errorln("[Alert from server] {}", Text(payload));
      (void)Close();
      break;
    case kPaddingSchemeUpdate:
      if (payload.empty() || !client_) break;
      // The reference is the owner's, so the new scheme applies to this session's next padded
      // packet and to sessions opened later. A text that is no scheme leaves the old one in place.
      if (UpdatePaddingScheme(Text(payload), *padding_)) {
        log::Debugln("[Update padding succeed] {}", Md5Hex(Text(payload)));
      } else {
        log::Warnln("[Update padding failed] {}", Md5Hex(Text(payload)));
      }
      break;
    case kStreamOpenResult: {
      // A result for whichever stream shows that the server answers, so the session's one timer is
      // stopped even when the result is a failure.
      CancelOpenCheck();
      if (payload.empty()) break;
      StreamPtr s;
      {
        std::lock_guard l(streams_mu_);
        if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
      }
      if (s) (void)s->CloseWithError(Error("remote: " + std::string(Text(payload))));
      break;
    }
    case kHeartbeatRequest:
      // The answer carries the request's stream id back.
      if (auto w = co_await WriteControlFrame(kHeartbeatResponse, sid, {}); !w) co_return Fail(w.error());
      break;
    case kServerSettings:
      if (client_ && !payload.empty()) {
        // From version 2 on, OpenStream starts to arm its check.
        if (auto v = VersionOf(StringMapFromBytes(Text(payload)))) peer_version_ = uint8_t(*v);
      }
      break;
    default:  // Filler, HeartbeatResponse
      break;
  }
  co_return Result<void>{};
}

}  // namespace zelk::anytls
