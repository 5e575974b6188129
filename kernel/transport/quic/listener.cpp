#include "kernel/transport/quic/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <unordered_map>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/transport/quic/core.h"
#include "kernel/transport/quic/crypto/packet_protection.h"

namespace zelk::quic {

namespace asio = boost::asio;

namespace {

// Connections one listener serves at once; Initials beyond it are dropped.
constexpr size_t kMaxConnections = 4096;
// How long a closing listener waits for its connections' CONNECTION_CLOSE to leave.
constexpr auto kCloseTime = std::chrono::seconds(1);

std::string Key(const wire::ConnectionId& id) {
  auto v = id.View();
  return std::string(v.begin(), v.end());
}

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  asio::any_io_executor ex;
  netio::PacketConnPtr pc;
  std::shared_ptr<const tls::ServerConfig> tls;
  Config config;
  std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_id;
  std::deque<std::shared_ptr<ConnectionCore>> ready;
  Waiters waiters;
  std::optional<Error> closed;
  wire::Bytes reset_key;
  std::unique_ptr<RetryTokens> retry_tokens;  // when Retry is on
  std::atomic<bool> closing{false};           // Close was called, from whichever thread

  // Closes every connection, waits until each has written its CONNECTION_CLOSE (or for
  // kCloseTime), then the socket: clients learn of the end at once instead of at their idle
  // time-out.
  netio::Task<void> Shutdown(std::shared_ptr<State> self);
  // Sends every connection of by_id its CONNECTION_CLOSE.
  void CloseAll();

  netio::Task<void> Serve(std::shared_ptr<State> self);
  // One datagram: handed to its connection (which joins `reached`), or a new connection
  // admitted; what goes back to the sender at once (Version Negotiation, a Retry, a
  // stateless reset) is returned.
  wire::Bytes Take(std::span<uint8_t> d, const netio::Addr& from,
                   std::vector<std::shared_ptr<ConnectionCore>>& reached);
  void Admit(const wire::PacketHeader& h, const netio::Addr& from, const std::optional<RetryOrigin>& retry,
             std::shared_ptr<ConnectionCore>& out);
  // What a datagram that belongs to no connection gets: a stateless reset for a short
  // header, a Retry for an Initial without a token, nothing otherwise.
  wire::Bytes AnswerStray(const wire::PacketHeader& h, size_t size, const netio::Addr& from);
};

wire::Bytes Listener::State::AnswerStray(const wire::PacketHeader& h, size_t size, const netio::Addr& from) {
  if (h.type == wire::PacketType::kOneRtt) {
    // A connection this server no longer knows, perhaps one of a previous run with this key
    // (RFC 9000 section 10.3).
    return StatelessResetPacket(StatelessResetToken(reset_key, h.dcid), size);
  }
  if (h.type != wire::PacketType::kInitial || !retry_tokens || !h.token.empty()) return {};
  // Address validation: the client comes back with the token to the ID chosen here
  // (RFC 9000 section 8.1.2).
  uint8_t b[wire::kMaxConnectionIdLen] = {};
  RAND_bytes(b, static_cast<int>(config.connection_id_length));
  const wire::ConnectionId scid(wire::ByteView(b, config.connection_id_length));
  const wire::Bytes token = retry_tokens->Seal({h.dcid, scid}, from);
  if (token.empty()) return {};
  uint8_t random = 0;
  RAND_bytes(&random, 1);
  wire::Bytes out = wire::RetryPacketWithoutTag(h.version, h.scid, scid, token, random & 0x0f);
  auto tag = crypto::RetryIntegrityTag(h.version, h.dcid.View(), out);
  if (!tag) return {};
  out.insert(out.end(), tag->begin(), tag->end());
  return out;
}

wire::Bytes Listener::State::Take(std::span<uint8_t> d, const netio::Addr& from,
                                  std::vector<std::shared_ptr<ConnectionCore>>& reached) {
  auto h = wire::ParseHeader(d, config.connection_id_length);
  if (!h) return {};
  auto reach = [&](std::shared_ptr<ConnectionCore> core) {
    core->Receive(d, from);
    if (std::find(reached.begin(), reached.end(), core) == reached.end()) reached.push_back(std::move(core));
  };
  if (auto it = by_id.find(Key(h->dcid)); it != by_id.end()) {
    reach(it->second);
    return {};
  }
  const bool spoken = h->type != wire::PacketType::kUnsupportedVersion &&
                      (h->version == 0 ||
                       std::find(config.versions.begin(), config.versions.end(), h->version) != config.versions.end());
  if (!spoken) {
    if (d.size() < wire::kMinInitialDatagram) return {};
    uint8_t random = 0;
    RAND_bytes(&random, 1);
    return wire::VersionNegotiationPacket(h->dcid, h->scid, config.versions, random);
  }
  // RFC 9000 section 7.2: a client's first ID has at least 8 bytes.
  const bool admissible = h->type == wire::PacketType::kInitial && d.size() >= wire::kMinInitialDatagram &&
                          h->dcid.Size() >= 8 && by_id.size() < 2 * kMaxConnections;
  std::optional<RetryOrigin> origin;
  if (admissible && retry_tokens && !h->token.empty()) {
    origin = retry_tokens->Open(h->token, from);
    if (!origin || !(origin->retry_scid == h->dcid)) return {};  // not a token of ours for this client
  }
  if (!admissible || (retry_tokens && !origin)) {
    if (h->type == wire::PacketType::kInitial && d.size() < wire::kMinInitialDatagram) return {};
    return AnswerStray(*h, d.size(), from);
  }
  std::shared_ptr<ConnectionCore> core;
  Admit(*h, from, origin, core);
  if (core) reach(std::move(core));
  return {};
}

netio::Task<void> Listener::State::Serve(std::shared_ptr<State> self) {
  std::vector<std::byte> buf(65536);
  // The connections a batch of datagrams reached, each answering once after the batch.
  std::vector<std::shared_ptr<ConnectionCore>> reached;
  while (!closed) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) {
      if (!closed) closed = Errorf("quic: listener closed: {}", r.error());
      break;
    }
    if (closed) break;  // closing: nothing more is admitted
    wire::Bytes answer = Take({reinterpret_cast<uint8_t*>(buf.data()), r->n}, r->from, reached);
    if (!answer.empty()) (void)co_await pc->WriteTo(std::as_bytes(std::span(answer)), r->from);
    // What else the socket holds is taken without waiting (nothing on a wrapper such as a
    // gate, which reads each datagram itself).
    for (int i = 0; i < kMaxDatagramsDrained && !closed; ++i) {
      auto more = netio::ReadWaitingDatagram(*pc, buf);
      if (!more) break;
      answer = Take({reinterpret_cast<uint8_t*>(buf.data()), more->n}, more->from, reached);
      if (!answer.empty()) (void)co_await pc->WriteTo(std::as_bytes(std::span(answer)), more->from);
    }
    for (auto& core : reached) co_await core->FlushReceived();
    reached.clear();
  }
  // The listener's end ends its connections.
  CloseAll();
  waiters.NotifyAll();
}

void Listener::State::CloseAll() {
  // A copy: a close can take IDs out of by_id. A connection under several IDs is closed once
  // and returns at once after.
  std::vector<std::shared_ptr<ConnectionCore>> all;
  all.reserve(by_id.size());
  for (auto& [k, c] : by_id) all.push_back(c);
  for (auto& c : all) (void)c->CloseApplication(0, "server closing");
}

netio::Task<void> Listener::State::Shutdown(std::shared_ptr<State> self) {
  if (!closed) closed = Errorf("quic: listener closed: {}", ErrNetClosing());
  waiters.NotifyAll();
  CloseAll();
  // Each connection writes its CONNECTION_CLOSE from its own timer task, then leaves by_id.
  asio::steady_timer bound(ex, kCloseTime);
  bound.async_wait([weak = std::weak_ptr<State>(self)](boost::system::error_code) {
    if (auto s = weak.lock()) s->waiters.NotifyAll();
  });
  // The timer's own deadline: a clock read of ours would lie later than the wake it sends.
  while (!by_id.empty() && std::chrono::steady_clock::now() < bound.expiry()) co_await waiters.Wait(ex);
  bound.cancel();
  (void)pc->Close();
}

void Listener::State::Admit(const wire::PacketHeader& h, const netio::Addr& from,
                            const std::optional<RetryOrigin>& retry, std::shared_ptr<ConnectionCore>& out) {
  auto core = std::make_shared<ConnectionCore>(ex, pc, from, config, false);
  std::weak_ptr<State> weak = weak_from_this();
  auto on_ready = [weak](std::shared_ptr<ConnectionCore> c) {
    auto s = weak.lock();
    if (!s || s->closed) return;
    s->ready.push_back(std::move(c));
    s->waiters.NotifyAll();
  };
  const std::string local = Key(core->LocalId()), original = Key(h.dcid);
  auto on_closed = [weak, local, original] {
    if (auto s = weak.lock()) {
      s->by_id.erase(local);
      s->by_id.erase(original);
      if (s->closing) s->waiters.NotifyAll();
    }
  };
  std::weak_ptr<ConnectionCore> weak_core = core;
  auto route = [weak, weak_core](const wire::ConnectionId& id, bool add) {
    auto s = weak.lock();
    if (!s) return;
    if (!add) {
      s->by_id.erase(Key(id));
    } else if (auto c = weak_core.lock()) {
      s->by_id[Key(id)] = std::move(c);
    }
  };
  if (!core->StartServer(h, tls, on_ready, on_closed, retry, route, reset_key)) return;
  by_id[local] = core;
  by_id[original] = core;
  out = std::move(core);
}

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { (void)Close(); }

netio::Task<Result<std::shared_ptr<Listener>>> Listener::Listen(netio::PacketConnPtr pc,
                                                                std::shared_ptr<const tls::ServerConfig> tls,
                                                                Config config) {
  if (!pc || !tls) co_return Fail(Error("quic: a listener needs a packet connection and a TLS configuration"));
  if (config.connection_id_length < 8) config.connection_id_length = 8;  // routing needs room
  if (config.versions.empty()) config.versions = {wire::kVersion1, wire::kVersion2};
  auto state = std::make_shared<State>();
  state->ex = co_await asio::this_coro::executor;
  state->pc = std::move(pc);
  if ((config.early_data || config.session_tickets) && !tls->tickets) {
    auto keys = tls::TicketKeys::New(config.ticket_key);
    if (!keys) co_return Fail(keys.error());
    auto with_tickets = std::make_shared<tls::ServerConfig>(*tls);
    with_tickets->tickets = std::move(*keys);
    with_tickets->max_early_data = config.early_data ? tls::kQuicEarlyData : 0;
    tls = std::move(with_tickets);
  }
  state->tls = std::move(tls);
  state->config = std::move(config);
  state->reset_key = state->config.stateless_reset_key;
  if (state->reset_key.empty()) {
    state->reset_key.resize(kResetKeySize);
    RAND_bytes(state->reset_key.data(), static_cast<int>(state->reset_key.size()));
  }
  if (state->config.retry) {
    state->retry_tokens = RetryTokens::New();
    if (!state->retry_tokens) co_return Fail(Error("quic: no cipher for Retry tokens"));
  }
  asio::co_spawn(state->ex, state->Serve(state), asio::detached);
  co_return std::make_shared<Listener>(state);
}

netio::Task<Result<std::shared_ptr<Connection>>> Listener::Accept() {
  auto s = state_;
  for (;;) {
    if (!s->ready.empty()) {
      auto core = std::move(s->ready.front());
      s->ready.pop_front();
      co_return std::make_shared<Connection>(std::move(core));
    }
    if (s->closed) co_return Fail(*s->closed);
    co_await s->waiters.Wait(s->ex);
  }
}

Result<void> Listener::Close() {
  auto s = state_;
  if (s->closing.exchange(true)) return {};
  asio::co_spawn(s->ex, s->Shutdown(s), asio::detached);
  return {};
}

netio::Addr Listener::Addr() const { return state_->pc->LocalAddr(); }

}  // namespace zelk::quic
