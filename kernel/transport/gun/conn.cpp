/*
 * Turns a body stream into a connection by putting each write in a length-prefixed frame and
 * stripping the frames on read. A client Conn begins without a stream: Start runs init, Started
 * supplies the stream and lets writers go, and Finish records the outcome and lets readers go. A
 * server Conn gets its stream at once, so both gates are open from the start. mu_ guards the
 * stream, the start error, the addresses and the closed flag, and is not held while a coroutine
 * waits.
 */
#include "kernel/transport/gun/conn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zelk::gun {
namespace {

constexpr size_t kReadBuffer = 16 * 1024;

Error ErrInvalidLength() { return Error("invalid length"); }

}  // namespace

Conn::Conn(std::function<void()> on_close) : on_close_(std::move(on_close)) {}

Conn::Conn(netio::ConnPtr stream) : stream_(std::move(stream)), server_(true) {
  local_ = stream_->LocalAddr();
  remote_ = stream_->RemoteAddr();
  started_->Close();
  inited_->Close();
}

Conn::~Conn() { (void)Close(); }

// The task holds self, so the Conn outlives init even if the caller drops it.
void Conn::Start(boost::asio::any_io_executor executor, InitFn init) {
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  boost::asio::co_spawn(
      executor,
      [self, init = std::move(init)]() -> netio::Task<void> {
        auto r = co_await init(self);
        self->Finish(r ? std::nullopt : std::optional<Error>(r.error()));
      },
      boost::asio::detached);
}

void Conn::Started(netio::ConnPtr stream) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      local_ = stream->LocalAddr();
      remote_ = stream->RemoteAddr();
      stream_ = std::move(stream);
    }
  }
  // The move above leaves stream null, so there is something to close only when Close came first.
  if (stream) (void)stream->Close();  // closed meanwhile
  started_->Close();
}

void Conn::Finish(std::optional<Error> err) {
  netio::ConnPtr orphan;
  {
    std::lock_guard lock(mu_);
    if (err) {
      init_err_ = std::move(err);
    } else if (closed_) {
      init_err_ = ErrNetClosing();
      orphan = stream_;
    }
    if (init_err_ && stream_) orphan = stream_;
  }
  // A failed start ends the body, so blocked and later writes end too.
  if (orphan) (void)orphan->Close();
  // started_ is closed here too, because a start that fails before Started would leave writers
  // waiting for good.
  started_->Close();
  inited_->Close();
}

// Waits only for the stream, so writes can go out while init still runs. An existing stream wins
// over init_err_, the reverse of Readable; Send fetches the reason when the write fails.
netio::Task<Result<netio::Conn*>> Conn::Writable() {
  if (!started_->Closed()) co_await started_->Wait();
  std::lock_guard lock(mu_);
  if (stream_) co_return stream_.get();
  if (init_err_) co_return Fail(*init_err_);
  co_return Fail(ErrNetClosing());
}

netio::Task<Result<netio::Conn*>> Conn::Readable() {
  if (!inited_->Closed()) co_await inited_->Wait();
  std::lock_guard lock(mu_);
  if (init_err_) co_return Fail(*init_err_);
  if (stream_) co_return stream_.get();
  co_return Fail(ErrNetClosing());
}

netio::Task<Result<void>> Conn::Fill(netio::Conn* s) {
  if (rbuf_.IsNull()) rbuf_ = buf::Buffer::New(kReadBuffer);
  if (rbuf_.FreeLen() < kFrontHeadroom) {
    // Only a partial header is ever left over: move it to the front.
    auto rest = rbuf_.Bytes();
    std::memmove(rbuf_.Bytes().data() - rbuf_.Start(), rest.data(), rest.size());
    size_t n = rest.size();
    rbuf_.Reset();
    (void)rbuf_.Extend(n);
  }
  auto n = BodyResult(co_await s->Read(rbuf_.FreeBytes()));
  if (!n) co_return Fail(n.error());
  co_return rbuf_.Extend(*n);
}

Result<size_t> Conn::BodyResult(Result<size_t> r) const {
  if (r || !server_ || r.error().Is(ErrorKind::kEof)) return r;
  return Fail(Error::Wrap("h2: " + r.error().Message(), r.error()));
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  auto s = co_await Readable();
  if (!s) co_return Fail(s.error());
  // Loops until a frame has payload, so an empty frame does not show up as a zero-byte read.
  while (remain_ == 0) {
    auto bytes = rbuf_.Bytes();
    if (bytes.size() >= kFixedHeader) {
      auto v = ReadUVariant(bytes.subspan(kFixedHeader));
      if (v.status == Varint::Status::kInvalid) co_return Fail(ErrInvalidLength());
      if (v.status == Varint::Status::kOk) {
        (void)rbuf_.Advance(kFixedHeader + v.size);
        remain_ = v.value;
        continue;
      }
    }
    auto r = co_await Fill(*s);
    if (!r) {
      // bytes is the view from before Fill, which may have moved the data, so only its size is
      // used. A failure inside the length is an error, while an unexpected end before a full fixed
      // header counts as end of stream.
      if (bytes.size() >= kFixedHeader) co_return Fail(ErrInvalidLength());
      if (r.error().Is(ErrorKind::kUnexpectedEof)) co_return Fail(ErrEOF());
      co_return Fail(r.error());
    }
  }
  // Stops at the frame's end: with 10 bytes asked and 4 left it takes 4, so the next header is not
  // handed out as data. Comparing in 64 bits keeps a large length from being cut first.
  size_t want = size_t(std::min<uint64_t>(p.size(), remain_));
  if (!rbuf_.IsEmpty()) {
    size_t n = rbuf_.Read(p.first(want));
    remain_ -= n;
    co_return n;
  }
  auto n = BodyResult(co_await (*s)->Read(p.first(want)));
  if (n) remain_ -= *n;
  co_return n;
}

netio::Task<Result<void>> Conn::Send(buf::Buffer frame) {
  auto s = co_await Writable();
  if (!s) co_return Fail(s.error());
  auto r = co_await (*s)->WriteBuffer(std::move(frame));
  if (r) co_return r;
  // The body ended under the write: the start's error tells why, when there is one.
  auto done = co_await Readable();
  if (!done) co_return Fail(done.error());
  co_return r;
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  size_t header = FrameHeaderLen(p.size());
  auto b = buf::Buffer::New(header + p.size());
  PutFrameHeader(b.FreeBytes(), p.size());
  (void)b.Extend(header);
  b.Write(p);
  auto r = co_await Send(std::move(b));
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  size_t header = FrameHeaderLen(b.Len());
  if (b.Start() < header) {
    auto r = co_await Write(b.Bytes());
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  // Writes the header into the headroom, so the payload is not copied. With Start 20 and a 7-byte
  // header, start is 13, the header fills 13 to 19 and the payload stays at 20; this relies on
  // Reset leaving the bytes in place.
  size_t n = b.Len();
  size_t start = b.Start() - header;
  b.Reset();
  if (auto r = b.Reserve(start); !r) co_return Fail(r.error());
  PutFrameHeader(b.FreeBytes(), n);
  if (auto r = b.Extend(header + n); !r) co_return Fail(r.error());
  co_return co_await Send(std::move(b));
}

// Only the first call acts; later ones return success. Opening started_ at the end releases
// writers that never got a stream, and with no start error they get ErrNetClosing.
Result<void> Conn::Close() {
  netio::ConnPtr stream;
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    stream = stream_;
    on_close = std::move(on_close_);
    deadline_.Stop();
  }
  // The transport stops counting this stream before anything blocked on it wakes up.
  if (on_close) on_close();
  Result<void> r;
  if (stream) {
    r = stream->CloseWrite();
    (void)stream->Close();
  }
  started_->Close();
  return r;
}

netio::Addr Conn::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_;
}

netio::Addr Conn::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_;
}

void Conn::SetAddrs(netio::Addr local, netio::Addr remote) {
  std::lock_guard lock(mu_);
  local_ = std::move(local);
  remote_ = std::move(remote);
}

// A deadline closes the whole Conn, not just the pending call. The timer holds a weak pointer, so
// it does not keep the Conn alive, and kNoDeadline only cancels the old timer.
Result<void> Conn::SetDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  deadline_.Stop();
  deadline_ = {};
  if (t != netio::kNoDeadline && !closed_) {
    std::weak_ptr<netio::Conn> weak = weak_from_this();
    deadline_ = AfterFuncAt(t, [weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  }
  return {};
}

}  // namespace zelk::gun
