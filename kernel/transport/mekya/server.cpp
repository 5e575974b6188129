/*
 * Answers a request by decoding its session id, reading the body whole, feeding it to the session
 * and streaming the session's datagrams back. Requests with the same id share one session through
 * a table guarded by mu_. A new session enters the table before it is registered with the packet
 * connection, and is taken out again if that fails. Sessions are closed with mu_ released, because
 * a closing session leaves through removeSession, which takes the same lock.
 */
#include "kernel/transport/mekya/server.h"

#include "kernel/common/convert/base64.h"
#include "kernel/transport/mekya/session.h"

namespace zelk::mekya {

netio::Task<Result<std::string>> ReadBody(const netio::ConnPtr& body, size_t limit) {
  std::string out;
  if (!body) co_return out;
  std::array<std::byte, 16 * 1024> chunk;
  for (;;) {
    auto n = co_await body->Read(chunk);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) break;
      co_return Fail(std::move(n.error()));
    }
    // Checked before appending, so out never grows past the limit; a body of exactly limit bytes
    // passes.
    if (out.size() + *n > limit) co_return Fail(Error("mekya: request body too large"));
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  co_return out;
}

netio::Task<void> server::ServeHTTP(xhttp::ResponseWriter& w, xhttp::Request& req) {
  auto id = convert::DecodeBase64(xhttp::HeaderGet(req.Headers, kSessionHeader), convert::Alphabet::kURL, false);
  if (!id) {
    co_await xhttp::HTTPError(w, "invalid session id", 400);
    co_return;
  }
  auto body = co_await ReadBody(req.BodyStream, kMaxRequestBody);
  req.BodyStream.reset();
  if (!body) {
    // The status is chosen by this text, which must stay equal to the message in ReadBody.
    const bool large = body.error().Message() == "mekya: request body too large";
    co_await xhttp::HTTPError(w, body.error().Message(), large ? 413 : 400);
    co_return;
  }
  auto remote = netio::ParseAddrPort("tcp", req.RemoteAddr);
  auto session = getSession(*id, remote);
  if (!session) {
    co_await xhttp::HTTPError(w, session.error().Message(), 500);
    co_return;
  }
  // Has to come before WriteHeader: once 200 is sent, a bad bundle could no longer be answered
  // with 400.
  if (auto r = co_await (*session)->ingest(std::as_bytes(std::span(body->data(), body->size()))); !r) {
    co_await xhttp::HTTPError(w, r.error().Message(), 400);
    co_return;
  }
  if (!co_await w.WriteHeader(200)) co_return;
  co_await (*session)->writeResponse(w, req.Gone);
}

Result<std::shared_ptr<serverSession>> server::getSession(const std::string& id,
                                                          const std::optional<netio::Addr>& remote) {
  std::shared_ptr<serverSession> fresh;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      it->second->Touch();
      return it->second;
    }
    // Tested under the same lock as the insertion, so concurrent new ids cannot exceed the limit.
    // Known ids returned above are served even when the table is full.
    if (sessions_.size() >= kMaxSessions) return Fail(Error("mekya: too many sessions"));
    fresh = std::make_shared<serverSession>(ctx_, id, remote, weak_from_this(), cfg_);
    sessions_.emplace(id, fresh);
  }
  if (auto r = packet_conn_->addSession(fresh, executor_); !r) {
    removeSession(id, fresh.get());
    fresh->Close();
    return Fail(std::move(r.error()));
  }
  return fresh;
}

void server::removeSession(const std::string& id, const serverSession* s) {
  std::lock_guard lock(mu_);
  // Comparing the pointer keeps a session that ends late from erasing a newer one stored under the
  // same id.
  if (auto it = sessions_.find(id); it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

size_t server::ExpireIdle(Clock::time_point since) {
  std::vector<std::shared_ptr<serverSession>> idle;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->IdleSince(since)) idle.push_back(s);
    }
  }
  for (const auto& s : idle) s->Close();  // each leaves the table itself
  return idle.size();
}

size_t server::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace zelk::mekya
