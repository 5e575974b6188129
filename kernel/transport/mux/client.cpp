/*
 * Carries streams and packet flows over a pool of multiplexed sessions. A request goes from
 * DialContext or ListenPacket to OpenStream, which has PickSession choose a pooled session or dial
 * a new one, then opens a stream on it and writes the encoded request. The pool, the dials in
 * progress and the generation counter share mu_, which is not held across a co_await; pick_mu_ is,
 * so picks and dials run one at a time. Reset raises the generation, and a dial that began under
 * an older one gives up its connection.
 */
#include "kernel/transport/mux/client.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/log/log.h"
#include "kernel/transport/mux/brutal.h"
#include "kernel/transport/mux/client_stream.h"
#include "kernel/transport/mux/padding.h"

namespace zelk::mux {

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  auto protocol = ParseProtocol(options.protocol);
  if (!protocol) return Fail(protocol.error());
  // This replaces the caller's min_streams too: 3 becomes 8 when neither limit is set.
  if (options.max_streams == 0 && options.max_connections == 0) options.min_streams = 8;
  return std::shared_ptr<Client>(new Client(std::move(options), *protocol));
}

Client::~Client() { Reset(); }

size_t Client::NumSessions() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& s : sessions_) n += !s->IsClosed();
  return n;
}

void Client::Reset() {
  std::vector<SessionPtr> sessions;
  std::unordered_map<uint64_t, std::shared_ptr<CancelFunc>> dials;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    sessions.swap(sessions_);
    dials.swap(dials_);
  }
  // Cancelling and closing happen after mu_ is released, because a dial that wakes up takes mu_
  // itself to remove its entry.
  for (auto& [id, cancel] : dials) (*cancel)();
  for (auto& s : sessions) s->Close();
}

netio::Task<Result<SessionPtr>> Client::DialSession(Context ctx) {
  auto [dial_ctx, cancel] = WithTimeout(ctx, options_.tcp_timeout);
  // Shared, so that Reset can still call it after this coroutine has erased its entry from dials_.
  auto shared_cancel = std::make_shared<CancelFunc>(std::move(cancel));
  uint64_t id, generation;
  {
    std::lock_guard lock(mu_);
    id = next_dial_++;
    generation = generation_;
    dials_[id] = shared_cancel;
  }
  auto conn = co_await options_.dialer->DialContext(dial_ctx, "tcp", std::string(kMarkerDestination));
  bool stale;
  {
    std::lock_guard lock(mu_);
    dials_.erase(id);
    stale = generation != generation_;
  }
  // Tested before the dial's own result, so a dial ended by Reset reports the reset, and a
  // connection that came through anyway is closed.
  if (stale) {
    if (conn) (void)(*conn)->Close();
    co_return Fail(Error("mux: client reset", ErrorKind::kClosed));
  }
  if (!conn) co_return Fail(conn.error());
  auto c = *conn;
  SessionHeader header{protocol_, options_.padding, options_.brutal.enabled, options_.brutal.send_bps,
                       options_.brutal.receive_bps};
  if (header.brutal) TrySetBrutal(c, header.send_bps);
  // The header goes out on the bare connection; the padding wrapper is put on only afterwards, so
  // it does not touch these bytes.
  if (auto r = co_await c->Write(EncodeSessionHeader(header)); !r) {
    (void)c->Close();
    co_return Fail(r.error());
  }
  if (options_.padding) c = NewPaddingConn(c);
  auto session = co_await Start(c, protocol_, Role::kClient);
  if (!session) {
    (void)c->Close();
    co_return Fail(session.error());
  }
  std::lock_guard lock(mu_);
  // By now the dial is no longer in dials_, so a Reset during the header or session start could
  // not cancel it. This second check, under the same lock as the insertion, keeps an old session
  // out of the new pool.
  if (generation != generation_) {
    (*session)->Close();
    co_return Fail(Error("mux: client reset", ErrorKind::kClosed));
  }
  sessions_.push_back(*session);
  co_return *session;
}

netio::Task<Result<SessionPtr>> Client::PickSession(Context ctx) {
  if (!co_await pick_mu_.Lock()) co_return Fail(ErrNetClosing());
  // Held through the dial, so callers that arrive meanwhile wait and then find the new session in
  // the pool instead of each dialling their own.
  notify::AsyncMutex::Guard guard(&pick_mu_);
  SessionPtr best;
  size_t best_streams = 0, open = 0;
  {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
    open = sessions_.size();
    for (auto& s : sessions_) {
      size_t n = s->NumStreams();
      if (options_.max_streams > 0 && n >= size_t(options_.max_streams)) continue;
      if (!best || n < best_streams) best = s, best_streams = n;
    }
  }
  // min_streams is a wish and the maxima are limits. With min_streams 4, a least-loaded session of
  // 4 streams calls for a new connection, but is used again once max_connections is reached.
  bool want_new = !best || (options_.min_streams > 0 && best_streams >= size_t(options_.min_streams));
  bool may_new = options_.max_connections <= 0 || open < size_t(options_.max_connections);
  if (want_new && may_new) co_return co_await DialSession(ctx);
  if (best) co_return best;
  co_return Fail(Error("mux: every connection carries its maximum of streams"));
}

netio::Task<Result<netio::ConnPtr>> Client::OpenStream(Context ctx, StreamRequest request) {
  auto encoded = EncodeStreamRequest(request);
  if (!encoded) co_return Fail(encoded.error());
  Result<netio::ConnPtr> stream = Fail(Error("mux: no session"));
  // A session may end between the pick and the open: one more pick then.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await PickSession(ctx);
    if (!session) co_return Fail(session.error());
    stream = (*session)->Open();
    if (stream) break;
  }
  if (!stream) co_return Fail(stream.error());
  // The server's status is not awaited here: a refusal shows up at the first read of the returned
  // conn, not as a failed dial.
  if (auto r = co_await (*stream)->Write(*encoded); !r) co_return Fail(r.error());
  co_return NewStatusConn(*stream);
}

netio::Task<Result<netio::ConnPtr>> Client::DialContext(Context ctx, netio::Addr destination) {
  destination.network = "tcp";
  co_return co_await OpenStream(std::move(ctx), StreamRequest{false, std::move(destination)});
}

netio::Task<Result<netio::PacketConnPtr>> Client::ListenPacket(Context ctx, netio::Addr destination) {
  destination.network = "udp";
  auto stream = co_await OpenStream(std::move(ctx), StreamRequest{true, destination});
  if (!stream) co_return Fail(stream.error());
  co_return NewStreamPacketConn(*stream, destination);
}

}  // namespace zelk::mux
