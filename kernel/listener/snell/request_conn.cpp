/*
 * Makes one request on a shared stream look like a connection of its own. Reads pass through with
 * the end chunk turned into end of file, and the first write gains the reply byte. Writes and the
 * closing answer take turns on write_mu_. Close only schedules Finish, which answers and then
 * releases finished_, so whoever wants the stream again must await Closed first.
 */
#include "kernel/listener/snell/request_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/snell/server.h"

namespace zelk::listener::snell {
namespace {

// The client's end-of-request chunk is the end of what this request uploads.
Error AsEOF(Error e) { return zelk::shadowaead::IsZeroChunk(e) ? ErrEOF() : std::move(e); }

constexpr std::byte kReplyTunnel{zelk::snell::kReplyTunnel};

}  // namespace

netio::Task<Result<size_t>> RequestConn::Read(std::span<std::byte> p) {
  auto n = co_await conn_->Read(p);
  if (!n) co_return Fail(AsEOF(n.error()));
  co_return n;
}

netio::Task<Result<void>> RequestConn::ReadBuffer(buf::Buffer& b) {
  auto r = co_await conn_->ReadBuffer(b);
  if (!r) co_return Fail(AsEOF(r.error()));
  co_return r;
}

netio::Task<Result<void>> RequestConn::WriteLocked(std::span<const std::byte> p) {
  if (closed_) co_return Fail(ErrNetClosing());
  if (reply_written_) {
    auto w = co_await conn_->Write(p);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  // The reply byte and the first data leave in one chunk.
  std::vector<std::byte> first;
  first.reserve(p.size() + 1);
  first.push_back(kReplyTunnel);
  first.insert(first.end(), p.begin(), p.end());
  auto w = co_await conn_->Write(first);
  if (!w) co_return Fail(w.error());
  // Set only after the write succeeded, so after a failed first write Finish still takes the error
  // branch.
  reply_written_ = true;
  co_return Result<void>{};
}

netio::Task<Result<size_t>> RequestConn::Write(std::span<const std::byte> p) {
  auto guard = co_await ScopedLock(write_mu_);
  if (auto w = co_await WriteLocked(p); !w) co_return Fail(w.error());
  // The reply byte is not counted: the first 3 bytes given leave as 4, yet 3 are reported.
  co_return p.size();
}

netio::Task<Result<void>> RequestConn::WriteBuffer(buf::Buffer b) {
  auto guard = co_await ScopedLock(write_mu_);
  // Once the reply byte is out the buffer moves on whole; before that WriteLocked copies its bytes
  // behind the reply byte, and after closing it refuses them.
  if (reply_written_ && !closed_) co_return co_await conn_->WriteBuffer(std::move(b));
  co_return co_await WriteLocked(b.Bytes());
}

Result<void> RequestConn::Close() {
  // CloseWrite, Close and Closed all end here; without the exchange a second call would send a
  // second answer into the stream.
  if (close_once_.exchange(true)) return {};
  // The answer is written on the connection's strand, in turn with the writes.
  auto self = std::static_pointer_cast<RequestConn>(shared_from_this());
  boost::asio::co_spawn(ex_, Finish(std::move(self)), boost::asio::detached);
  return {};
}

netio::Task<void> RequestConn::Finish(std::shared_ptr<RequestConn> self) {
  {
    auto guard = co_await ScopedLock(self->write_mu_);
    // Writes still queued for the lock now fail instead of landing in the next request's response.
    self->closed_ = true;
    if (self->reply_written_) {
      if (self->reuse_) {
        (void)co_await self->conn_->Write({});  // the end of this response
      } else {
        (void)self->conn_->Close();
      }
    } else {
      auto answered = co_await zelk::snell::WriteErrorReply(*self->conn_, kErrorRemoteEOF, "Remote EOF");
      // A reused stream survives only if the error reply went out.
      if (!self->reuse_ || !answered) (void)self->conn_->Close();
    }
  }
  self->finished_.Release();
}

netio::Task<void> RequestConn::Closed() {
  (void)Close();
  co_await finished_.Acquire();
  // The permit is put back so that other or later waiters pass too.
  finished_.Release();
}

}  // namespace zelk::listener::snell
