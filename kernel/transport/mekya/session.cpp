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

std::string SessionIDText(std::span<const std::byte> id) {
  return convert::EncodeBase64(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()),
                               convert::Alphabet::kURL, false);
}

requestClientSession::requestClientSession(const Context& parent, xhttp::RoundTripperPtr rt, xhttp::URL url,
                                           const Config& cfg)
    : rt_(std::move(rt)),
      url_(std::move(url)),
      currentPollingInterval_(std::max(std::chrono::milliseconds(cfg.PollingIntervalInitial), kMinPollingInterval)),
      maxRequestSize_(cfg.MaxRequestSize),
      maxWriteDelay_(std::max(cfg.MaxWriteDelay, 0)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  utils::RandomBytes(sessionID_.data(), sessionID_.size());
  idText_ = SessionIDText(sessionID_);
}

std::shared_ptr<requestClientSession> requestClientSession::New(const Context& parent, xhttp::RoundTripperPtr rt,
                                                                xhttp::URL url, const Config& cfg,
                                                                boost::asio::any_io_executor ex) {
  std::shared_ptr<requestClientSession> s(new requestClientSession(parent, std::move(rt), std::move(url), cfg));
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
  if (maxRequestSize_ > 0 && !body.empty() && body.size() + datagram.Len() + kBundleHeader > size_t(maxRequestSize_)) {
    nextWrite_ = std::move(datagram);
    return false;
  }
  return bool(AppendBundle(body, datagram.Bytes()));
}

netio::Task<bool> requestClientSession::runOnce(const boost::asio::any_io_executor& ex) {
  std::string body;
  Until until{.ctx = ctx_, .timer = Clock::now() + currentPollingInterval_};
  bool first = true;
  bool more = true;
  if (nextWrite_) {
    until.timer = Clock::now() + maxWriteDelay_;
    buf::Buffer carried = std::move(*nextWrite_);
    nextWrite_.reset();
    more = writePacket(body, carried);
    first = false;
  }
  while (more) {
    auto [end, datagram] = co_await writerChan_.Pop(until);
    if (end == WaitEnd::kContext) co_return false;
    if (end != WaitEnd::kItem) break;
    if (first) until.timer = Clock::now() + maxWriteDelay_;
    first = false;
    more = writePacket(body, *datagram);
  }
  boost::asio::co_spawn(NewStrandOf(ex), roundTrip(std::static_pointer_cast<requestClientSession>(shared_from_this()),
                                                   std::move(body)),
                        boost::asio::detached);
  co_return true;
}

netio::Task<void> requestClientSession::roundTrip(std::shared_ptr<requestClientSession> self, std::string body) {
  xhttp::Request req;
  req.Method = "POST";
  req.Url = self->url_;
  req.Body = std::move(body);
  xhttp::HeaderSet(req.Headers, kSessionHeader, self->idText_);
  auto resp = co_await self->rt_->RoundTrip(httputils::NewAddrContext(self->addr_, self->ctx_), std::move(req));
  // A failed request loses its datagrams; mKCP sends them again.
  if (!resp) co_return;
  netio::ConnPtr reply = std::move(resp->Body);
  if (!reply) co_return;
  auto stop = self->ctx_.AfterFunc([reply] { (void)reply->Close(); });
  const Until until{.ctx = self->ctx_};
  for (;;) {
    auto datagram = co_await ReadBundle(*reply);
    if (!datagram) break;
    if (co_await self->readerChan_.Push(std::move(*datagram), until) != WaitEnd::kItem) break;
  }
  stop();
  (void)reply->Close();
}

netio::Task<Result<size_t>> requestClientSession::Write(std::span<const std::byte> p) {
  auto end = co_await writerChan_.Push(buf::Buffer::Copy(p), Until{.ctx = ctx_, .deadline = deadlines_.write.Wait()});
  if (end != WaitEnd::kItem) co_return Fail(WaitError(end, ctx_));
  co_return p.size();
}

netio::Task<Result<size_t>> requestClientSession::Read(std::span<std::byte> p) {
  auto [end, datagram] = co_await readerChan_.Pop(Until{.ctx = ctx_, .deadline = deadlines_.read.Wait()});
  if (end != WaitEnd::kItem) co_return Fail(WaitError(end, ctx_));
  co_return datagram->Read(p);
}

Result<void> requestClientSession::Close() {
  cancel_();
  return {};
}

}  // namespace zelk::mekya
