// The tunnel server's answers to session requests: the authorisation that opens a session,
// its uploads and pulls, and the full-duplex POST of the stream mode.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/net/deadline/half_close_pipe.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/transport/sudoku/obfs/httpmask/http_body.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_sessions.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku::httpmask {
namespace {

// The limit counts the body as it arrives, so in poll mode it applies to the base64 text and not
// to the bytes decoded from it.
constexpr size_t kUploadLimit = 1048576;
// The most that one read takes from the session's pipe, and so the most payload a freshly read
// chunk carries.
constexpr size_t kPullRead = 32768;

std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The reply text stays in the coroutine's frame, so the view handed to Write is good until the
// write ends. A failed write is dropped, since the connection is closed either way.
netio::Task<Handled> answer(netio::ConnPtr conn, int status, std::string_view text) {
  const std::string resp = simpleHTTPResponse(status, text);
  (void)co_await conn->Write(bytesOf(resp));
  (void)conn->Close();
  co_return Handled{HandleResult::Done, nullptr, {}};
}

// "hello" becomes "5\r\nhello\r\n", with the size in hexadecimal. Empty data would give
// "0\r\n\r\n", which ends the whole response, so callers must not pass it.
std::string chunk(std::string_view data) {
  char head[24];
  const int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  std::string out;
  out.reserve(size_t(n) + data.size() + 2);
  out.append(head, size_t(n));
  out.append(data);
  out.append("\r\n");
  return out;
}

// The stream mode's single POST that carries a whole session both ways: its request body
// up, a chunked response down. Ending the response writes its last chunk from a task of its
// own, bounded by a write deadline, since closing cannot wait.
class bodyConn final : public net::WrappedConn {
 public:
  bodyConn(netio::ConnPtr conn, std::shared_ptr<HTTPBody> body, boost::asio::any_io_executor ex)
      : WrappedConn(std::move(conn)), body_(std::move(body)), ex_(std::move(ex)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return body_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (finished_) co_return Fail(ErrClosedPipe());
    // An empty chunk would be read by the peer as the end of the response.
    if (p.empty()) co_return size_t{0};
    auto w = co_await conn_->Write(bytesOf(chunk({reinterpret_cast<const char*>(p.data()), p.size()})));
    if (!w) co_return Fail(std::move(w.error()));
    // Callers count their own bytes, so the chunk's size line and line ends are left out.
    co_return p.size();
  }
  // Ends the response with its last chunk; the request body may still be read.
  Result<void> CloseWrite() override {
    finish(false);
    return {};
  }
  bool SupportsCloseWrite() const override { return true; }
  Result<void> Close() override {
    // When the response was already finished the connection is closed directly; otherwise the task
    // that finish starts closes it after its write.
    if (!finish(true)) return conn_->Close();
    return {};
  }

 private:
  // False when the response was already finished.
  bool finish(bool thenClose) {
    // The exchange lets one caller through even when CloseWrite and Close run at once, so the last
    // chunk is not sent twice.
    if (finished_.exchange(true)) return false;
    boost::asio::co_spawn(ex_, writeLastChunk(conn_, thenClose), boost::asio::detached);
    return true;
  }
  // Static and given the connection by value, so it can finish after the bodyConn is gone. After a
  // good write it closes the connection, or only its write side, or, where there is no half close,
  // leaves it open so the request body can still be read.
  static netio::Task<void> writeLastChunk(netio::ConnPtr conn, bool thenClose) {
    (void)conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
    auto w = co_await conn->Write(bytesOf("0\r\n\r\n"));
    if (w && !thenClose && conn->SupportsCloseWrite()) {
      (void)conn->CloseWrite();
    } else if (!w || thenClose) {
      (void)conn->Close();
    }
  }

  std::shared_ptr<HTTPBody> body_;
  boost::asio::any_io_executor ex_;
  std::atomic<bool> finished_{false};
};

}  // namespace

// The 200 goes out before the framing of the request body is looked at, so bad framing can only be
// met by closing, not by an error status. The header is read after the first suspension, so the
// caller must keep it alive until then.
netio::Task<Handled> TunnelServer::fullDuplex(netio::ConnPtr conn, const httpRequestHeader& h,
                                              std::vector<std::byte> buffered) {
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
      "Cache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
  if (auto w = co_await conn->Write(bytesOf(kHead)); !w) {
    (void)conn->Close();
    co_return Handled{HandleResult::Done, nullptr, std::move(w.error())};
  }
  auto framing = bodyFramingOf(h.Get("transfer-encoding"), h.Get("content-length"));
  if (!framing) {
    (void)conn->Close();
    co_return Handled{HandleResult::Done, nullptr, std::move(framing.error())};
  }
  // Body bytes that arrived together with the request head are in buffered and must be read before
  // anything new from the connection. Writes go around this wrapper, straight to conn.
  auto body = std::make_shared<HTTPBody>(
      net::NewBufferedConn(std::make_shared<PreBufferedConn>(conn, std::move(buffered))), *framing);
  co_return Handled{HandleResult::Tunnel,
                    std::make_shared<bodyConn>(conn, std::move(body), co_await boost::asio::this_coro::executor),
                    {}};
}

// Joins two parties by a pipe: tunnelEnd goes back to the caller as the tunnel, and sessionEnd
// stays in the session table, where sessionPush and sessionPull find it by token. The client's
// connection serves for this one reply and is then closed.
netio::Task<Handled> TunnelServer::sessionAuthorize(netio::ConnPtr conn, std::vector<std::byte> consumed,
                                                    std::vector<std::byte> buffered, std::vector<std::byte> early) {
  auto token = newSessionToken();
  if (!token) co_return co_await answer(conn, 500, "internal error");
  auto [tunnelEnd, sessionEnd] = deadline::HalfClosePipe();
  std::vector<std::byte> earlyReply;
  if (!early.empty() && early_handshake_ && early_handshake_->Prepare) {
    auto p = co_await early_handshake_->Prepare(std::move(early));
    if (!p) {
      (void)tunnelEnd->Close();
      (void)sessionEnd->Close();
      // Refused early data goes to rejectOrReply together with the bytes read so far, whereas a
      // failed wrap below is answered with a plain 500.
      co_return co_await rejectOrReply(conn, std::move(consumed), buffered, 404, "not found");
    }
    earlyReply = std::move(p->ResponsePayload);
    if (p->WrapConn) {
      auto wrapped = p->WrapConn(tunnelEnd);
      if (!wrapped) {
        (void)tunnelEnd->Close();
        (void)sessionEnd->Close();
        co_return co_await answer(conn, 500, "internal error");
      }
      // When the hook returns a null connection the plain pipe end is used instead.
      tunnelEnd = wrapEarlyHandshakeConn(*wrapped ? *wrapped : tunnelEnd, p->UserHash);
    }
  }
  auto s = std::make_shared<tunnelSession>();
  s->conn = sessionEnd;
  s->lastActive = Clock::now();
  {
    // The session must be in the table before the reply goes out, since the client may pull or
    // upload as soon as it knows the token. The block releases the lock before the next
    // suspension.
    std::lock_guard lock(sessions_->mu);
    sessions_->sessions[*token] = s;
  }
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, reapLater(sessions_, *token, session_ttl_),
                        boost::asio::detached);
  std::string body = "token=" + *token;
  if (!earlyReply.empty()) body += "\ned=" + encodeEarlyData(earlyReply);
  body += "\ncap=upload-seq";
  const std::string resp =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
      "Pragma: no-cache\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  auto w = co_await conn->Write(bytesOf(resp));
  (void)conn->Close();
  if (!w) {
    // The client may not have received the token, so the session is ended now instead of waiting
    // to be reaped.
    sessionClose(*sessions_, *token);
    co_return Handled{HandleResult::Done, nullptr, std::move(w.error())};
  }
  co_return Handled{HandleResult::Tunnel, tunnelEnd, {}};
}

// The body is read, measured and decoded whole before writeSessionUpload sees it, so a body
// refused with 400 or 413 leaves nothing half applied to the session.
netio::Task<Handled> TunnelServer::sessionPush(netio::ConnPtr conn, bool poll, const std::string& token, uint64_t seq,
                                               netio::ConnPtr body) {
  auto s = sessionGet(*sessions_, token);
  if (!s) co_return co_await answer(conn, 403, "forbidden");
  // Stream mode asks for one byte more than the limit, so a body of 1048577 bytes shows its excess
  // and gets the 413 below.
  auto raw = co_await readBodyLimited(*body, poll ? kUploadLimit : kUploadLimit + 1);
  if (!raw) co_return co_await answer(conn, 400, "bad request");
  if (raw->size() > kUploadLimit) co_return co_await answer(conn, 413, "too large");
  std::string data;
  if (poll) {
    std::string_view rest = *raw;
    // Each line is base64 of its own: "aGk=\n\neA==" gives "hi", a skipped blank line and then
    // "x". The last line needs no newline.
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = TrimSpace(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.empty()) continue;
      auto d = convert::DecodeBase64(line, convert::Alphabet::kStd, true);
      if (!d) co_return co_await answer(conn, 400, "bad request");
      data += *d;
    }
  } else {
    data = std::move(*raw);
  }
  auto w = co_await writeSessionUpload(*sessions_, token, s, seq, bytesOf(data));
  if (!w) {
    // A gap keeps the session, so the client can send the missing number and then this one again;
    // any other failure ends it.
    if (w.error().Message() == kSequenceGap) co_return co_await answer(conn, 409, "sequence gap");
    sessionClose(*sessions_, token);
    co_return co_await answer(conn, 410, "gone");
  }
  co_return co_await answer(conn, 200, "");
}

// Moves bytes from the session's pipe into one chunked response until the lease is cancelled, the
// pipe stays quiet for the read timeout, or either side fails. Apart from a failed head, each way
// out of the loop meets at the tail, which ends the response and gives the lease back.
netio::Task<Handled> TunnelServer::sessionPull(netio::ConnPtr conn, bool poll, const std::string& token) {
  auto s = sessionGet(*sessions_, token);
  if (!s) co_return co_await answer(conn, 403, "forbidden");
  auto lease = co_await beginSessionPull(*sessions_, token, s, conn);
  if (!lease) co_return co_await answer(conn, 403, "forbidden");
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
      "X-Accel-Buffering: no\r\n\r\n";
  if (auto w = co_await conn->Write(bytesOf(kHead)); !w) {
    (void)conn->Close();
    endSessionPull(*s, lease);
    co_return Handled{HandleResult::Done, nullptr, std::move(w.error())};
  }
  bool eof = false;
  std::vector<std::byte> buf(kPullRead);
  std::string encoded;
  while (!lease->cancel->Closed()) {
    // Bytes that were stored but not acknowledged come first; the pipe is read only when there are
    // none, which keeps the downlink in order.
    std::vector<std::byte> pending = pendingDownlink(*s);
    std::optional<Error> readErr;
    if (pending.empty()) {
      (void)s->conn->SetReadDeadline(Clock::now() + pull_read_timeout_);
      auto n = co_await s->conn->Read(buf);
      // No timer outlives the read.
      (void)s->conn->SetReadDeadline(netio::kNoDeadline);
      if (n) {
        // Stored before the write is tried, so that a failed write does not lose bytes already
        // taken out of the pipe.
        storeDownlink(*s, std::span(buf).first(*n));
        pending.assign(buf.begin(), buf.begin() + ptrdiff_t(*n));
      } else {
        readErr = std::move(n.error());
      }
    }
    if (!pending.empty()) {
      if (!sessionTouch(*sessions_, token, s)) break;
      (void)conn->SetWriteDeadline(Clock::now() + pull_read_timeout_);
      const std::string_view raw(reinterpret_cast<const char*>(pending.data()), pending.size());
      if (poll) {
        // One base64 line per chunk, so the client can decode each line without waiting for the
        // rest.
        encoded = convert::EncodeBase64(raw, convert::Alphabet::kStd, true);
        encoded += '\n';
      }
      auto w = co_await conn->Write(bytesOf(chunk(poll ? std::string_view(encoded) : raw)));
      if (!w) break;
      (void)conn->SetWriteDeadline(netio::kNoDeadline);
      // Counts the raw bytes, not the longer base64 text, because the store holds raw bytes. It is
      // reached only after the whole chunk was written.
      acknowledgeDownlink(*s, pending.size());
    }
    if (!readErr) continue;
    // A quiet pipe is no error. A stream pull just ends here; a poll pull first sends a blank line
    // and marks the session as used. Neither sets eof, so the client can tell this from the end of
    // the downlink.
    if (readErr->Is(ErrorKind::kTimeout)) {
      if (lease->cancel->Closed() || !poll) break;
      (void)co_await conn->Write(bytesOf(chunk("\n")));
      (void)sessionTouch(*sessions_, token, s);
      break;
    }
    if (readErr->Is(ErrorKind::kEof)) {
      eof = true;
      sessionHalfClose(*sessions_, token, false);
      break;
    }
    sessionClose(*sessions_, token);
    break;
  }
  // The trailer has to stand between the last chunk's size line and the blank line that ends the
  // response.
  std::string tail = "0\r\n";
  if (eof) tail += std::string(kEOFTrailer) + ": 1\r\n";
  tail += "\r\n";
  (void)co_await conn->Write(bytesOf(tail));
  (void)conn->Close();
  endSessionPull(*s, lease);
  co_return Handled{HandleResult::Done, nullptr, {}};
}

}  // namespace zelk::sudoku::httpmask
