/*
 * Turns a stream of datagrams into a series of POST requests and back. Write queues into
 * writer_chan_; one loop, keepRunning, repeats runOnce, which gathers a body and starts a
 * roundTrip for it without waiting for the reply. Each roundTrip unpacks its response into
 * reader_chan_, where Read takes the datagrams. Several round trips may run at once, so datagrams
 * of different responses can arrive interleaved. Cancelling ctx_ stops the loop, the round trips
 * and the waiting callers.
 */
#include "kernel/transport/mekya/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/mekya/bundle.h"

namespace zelk::mekya {

// Without padding, 16 bytes give 22 characters: 20 for the first 15 bytes and 2 for the last one.
std::string SessionIDText(std::span<const std::byte> id) {
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()),
                               convert::Alphabet::kURL, false);
}

requestClientSession::requestClientSession(const Context& parent, xhttp::RoundTripperPtr rt, xhttp::URL url,
                                           const Config& cfg)
    : rt_(std::move(rt)),
      url_(std::move(url)),
      current_polling_interval_(std::max(std::chrono::milliseconds(cfg.PollingIntervalInitial), kMinPollingInterval)),
      max_request_size_(cfg.MaxRequestSize),
      max_write_delay_(std::max(cfg.MaxWriteDelay, 0)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  utils::RandomBytes(session_id_.data(), session_id_.size());
  id_text_ = SessionIDText(session_id_);
}

std::shared_ptr<requestClientSession> requestClientSession::New(const Context& parent, xhttp::RoundTripperPtr rt,
                                                                xhttp::URL url, const Config& cfg,
                                                                boost::asio::any_io_executor ex) {
  std::shared_ptr<requestClientSession> s(new requestClientSession(parent, std::move(rt), std::move(url), cfg));
  // The loop holds a shared pointer to the session, so dropping the outside references does not
  // end it; Close or the parent context does.
  boost::asio::co_spawn(ex, keepRunning(s), boost::asio::detached);
  return s;
}

requestClientSession::~requestClientSession() { cancel_(); }

netio::Task<void> requestClientSession::keepRunning(std::shared_ptr<requestClientSession> self) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!self->ctx_.Done()) {
    if (!co_await self->runOnce(ex)) break;
  }
}

bool requestClientSession::writePacket(std::string& body, buf::Buffer& datagram) {
  // An empty body skips the check, so an oversized datagram goes out alone instead of being
  // carried over forever. With a limit of 1000 and 602 bytes collected, another 600 would make
  // 1204 and is carried.
  if (max_request_size_ > 0 && !body.empty() &&
      body.size() + datagram.Len() + kBundleHeader > size_t(max_request_size_)) {
    next_write_ = std::move(datagram);
    return false;
  }
  return bool(AppendBundle(body, datagram.Bytes()));
}

netio::Task<bool> requestClientSession::runOnce(const boost::asio::any_io_executor& ex) {
  std::string body;
  // Until a datagram arrives the wait is the polling interval; if it runs out, the request leaves
  // with an empty body.
  Until until{.ctx = ctx_, .timer = Clock::now() + current_polling_interval_};
  bool first = true;
  bool more = true;
  // A datagram held back by the last body goes first, which keeps the order, and starts the short
  // write delay at once.
  if (next_write_) {
    until.timer = Clock::now() + max_write_delay_;
    buf::Buffer carried = std::move(*next_write_);
    next_write_.reset();
    more = writePacket(body, carried);
    first = false;
  }
  while (more) {
    auto [end, datagram] = co_await writer_chan_.Pop(until);
    if (end == WaitEnd::kContext) co_return false;
    if (end != WaitEnd::kItem) break;
    // Set for the first datagram alone, so later ones cannot keep postponing the request.
    if (first) until.timer = Clock::now() + max_write_delay_;
    first = false;
    more = writePacket(body, *datagram);
  }
  // Waits here while kMaxUnansweredRequests are pending. New datagrams meanwhile stay in
  // writer_chan_, and once that is full, Write waits as well.
  if (co_await unanswered_.Push(0, Until{.ctx = ctx_}) != WaitEnd::kItem) co_return false;
  // Runs on a strand of its own, so a response that streams for long does not hold up the next
  // request.
  boost::asio::co_spawn(NewStrandOf(ex),
                        roundTrip(std::static_pointer_cast<requestClientSession>(shared_from_this()), std::move(body)),
                        boost::asio::detached);
  co_return true;
}

netio::Task<void> requestClientSession::roundTrip(std::shared_ptr<requestClientSession> self, std::string body) {
  xhttp::Request req;
  req.Method = "POST";
  req.Url = self->url_;
  req.Body = std::move(body);
  xhttp::HeaderSet(req.Headers, kSessionHeader, self->id_text_);
  // The address context lets the transport record its connection in addr_, which LocalAddr and
  // RemoteAddr read. The place in unanswered_ is given back right after, on failure too, and under
  // a background context so that an ended session does not prevent it.
  auto resp = co_await self->rt_->RoundTrip(httputils::NewAddrContext(self->addr_, self->ctx_), std::move(req));
  (void)co_await self->unanswered_.Pop(Until{.ctx = Context::Background(), .timer = Clock::now()});
  // A failed request loses its datagrams; mKCP sends them again.
  if (!resp) co_return;
  netio::ConnPtr reply = std::move(resp->Body);
  if (!reply) co_return;
  // A read blocked in ReadBundle does not watch ctx_; closing the reply is what wakes it when the
  // session ends.
  const AfterFuncGuard stop(self->ctx_.AfterFunc([reply] { (void)reply->Close(); }));
  const Until until{.ctx = self->ctx_};
  for (;;) {
    auto datagram = co_await ReadBundle(*reply);
    if (!datagram) break;
    // Waits while the queue is full, so a slow reader slows the reading of the response rather
    // than losing datagrams.
    if (co_await self->reader_chan_.Push(std::move(*datagram), until) != WaitEnd::kItem) break;
  }
  stop();
  (void)reply->Close();
}

netio::Task<Result<size_t>> requestClientSession::Write(std::span<const std::byte> p) {
  auto end = co_await writer_chan_.Push(buf::Buffer::Copy(p), Until{.ctx = ctx_, .deadline = deadlines_.write.Wait()});
  if (end != WaitEnd::kItem) co_return Fail(WaitError(end, ctx_));
  co_return p.size();
}

netio::Task<Result<size_t>> requestClientSession::Read(std::span<std::byte> p) {
  auto [end, datagram] = co_await reader_chan_.Pop(Until{.ctx = ctx_, .deadline = deadlines_.read.Wait()});
  if (end != WaitEnd::kItem) co_return Fail(WaitError(end, ctx_));
  // The datagram has left the queue, so what does not fit is lost: of 1200 bytes read into 100,
  // the other 1100 do not come with the next Read.
  co_return datagram->Read(p);
}

Result<void> requestClientSession::Close() {
  cancel_();
  return {};
}

}  // namespace zelk::mekya
