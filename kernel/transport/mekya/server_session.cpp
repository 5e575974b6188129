/*
 * Carries datagrams between HTTP requests and the session's two queues. Request bodies pass
 * through ingest into reader_chan_, which Read empties; Write fills writer_chan_, which
 * writeResponse empties into a streaming response. Each response waits on a context derived from
 * the session's, so cancelling the session ends its responses too, while displacing one response
 * leaves the session running. writing_mu_ guards the list of running responses.
 */
#include "kernel/transport/mekya/server_session.h"

#include "kernel/transport/mekya/bundle.h"
#include "kernel/transport/mekya/server.h"
#include "kernel/transport/mekya/session.h"

namespace zelk::mekya {

netio::Addr SessionAddr(const std::optional<netio::Addr>& remote, const std::string& id) {
  netio::Addr a;
  if (remote && remote->ip) {
    // The id goes into fqdn or zone depending on whether there is an ip, and SessionOf makes the
    // same choice to read it back, so the two must change together.
    a = *remote;
    a.network = "tcp";
    a.fqdn = id;
  } else {
    a.zone = id;
  }
  return a;
}

std::string SessionOf(const netio::Addr& a) { return a.ip ? a.fqdn : a.zone; }

serverSession::serverSession(const Context& parent, std::string id, std::optional<netio::Addr> remote,
                             std::weak_ptr<server> owner, const Config& cfg)
    : session_id_(std::move(id)),
      addr_(SessionAddr(remote, session_id_)),
      server_(std::move(owner)),
      // A negative capacity counts as none: datagrams then pass only to a waiting response.
      writer_chan_(size_t(std::max(cfg.PacketWritingBuffer, 0))),
      reader_chan_(kSessionQueue),
      max_write_size_(cfg.MaxWriteSize),
      max_write_duration_(std::max(cfg.MaxWriteDurationMs, 0)),
      max_simultaneous_write_connection_(cfg.MaxSimultaneousWriteConnection) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

serverSession::~serverSession() { cancel_(); }

netio::Task<Result<void>> serverSession::ingest(std::span<const std::byte> body) {
  BundleReader bundles(body);
  const Until until{.ctx = ctx_};
  for (;;) {
    auto datagram = bundles.Next();
    if (!datagram) co_return Fail(std::move(datagram.error()));
    if (!*datagram) co_return Result<void>{};
    // The bytes are copied because the queued datagram can outlive the request body.
    auto end = co_await reader_chan_.Push(buf::Buffer::Copy(**datagram), until);
    if (end != WaitEnd::kItem) co_return Fail(WaitError(end, ctx_));
  }
}

netio::Task<Result<size_t>> serverSession::Read(std::span<std::byte> p) {
  auto [end, datagram] = co_await reader_chan_.Pop(Until{.ctx = ctx_});
  if (end != WaitEnd::kItem) co_return Fail(WaitError(end, ctx_));
  co_return datagram->Read(p);
}

Result<size_t> serverSession::Write(std::span<const std::byte> p) {
  auto b = buf::Buffer::Copy(p);
  // A full queue and an ended session both make the push fail; the context's error tells them
  // apart.
  if (writer_chan_.TryPush(b)) return p.size();
  if (auto e = ctx_.Err()) return Fail(*e);
  return p.size();
}

void serverSession::Close() {
  if (auto s = server_.lock()) s->removeSession(session_id_, this);
  cancel_();
}

bool serverSession::IdleSince(Clock::time_point since) const {
  return last_active_.load() < since.time_since_epoch().count() && WritingConnections() == 0;
}

size_t serverSession::WritingConnections() const {
  std::lock_guard lock(writing_mu_);
  return writing_conns_.size();
}

std::shared_ptr<writingConnection> serverSession::beginWritingConnection() {
  auto wc = std::make_shared<writingConnection>();
  std::tie(wc->ctx, wc->cancel) = WithCancel(ctx_);
  std::vector<std::shared_ptr<writingConnection>> displaced;
  {
    std::lock_guard lock(writing_mu_);
    writing_conns_.push_back(wc);
    if (max_simultaneous_write_connection_ >= 1) {
      while (writing_conns_.size() > size_t(max_simultaneous_write_connection_)) {
        displaced.push_back(std::move(writing_conns_.front()));
        writing_conns_.pop_front();
      }
    }
  }
  // Cancelled after the lock is released, so nothing that cancel sets off runs while writing_mu_
  // is held.
  for (auto& old : displaced) old->cancel();
  return wc;
}

void serverSession::finishWritingConnection(const std::shared_ptr<writingConnection>& wc) {
  wc->cancel();
  std::lock_guard lock(writing_mu_);
  // A displaced response has already left the list; remove then finds nothing.
  writing_conns_.remove(wc);
}

netio::Task<void> serverSession::writeResponse(xhttp::ResponseWriter& w, std::shared_ptr<notify::Signal> gone) {
  auto wc = beginWritingConnection();
  // The time limit is fixed once here, so steady traffic does not extend it.
  const Until until{.ctx = wc->ctx, .gone = std::move(gone), .timer = Clock::now() + max_write_duration_};
  int64_t written = 0;
  std::string bundle;
  for (;;) {
    auto [end, datagram] = co_await writer_chan_.Pop(until);
    if (end != WaitEnd::kItem) break;
    bundle.clear();
    if (!AppendBundle(bundle, datagram->Bytes())) continue;
    if (!co_await w.Write(std::as_bytes(std::span(bundle.data(), bundle.size())))) break;
    written += int64_t(bundle.size());
    // Checked after a whole bundle, headers counted, so a response may pass the limit: with 1000
    // and bundles of 602 bytes it ends at 1204.
    if (max_write_size_ > 0 && written >= max_write_size_) break;
  }
  finishWritingConnection(wc);
}

}  // namespace zelk::mekya
