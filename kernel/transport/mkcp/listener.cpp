#include "kernel/transport/mkcp/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/sockopt/sockopt.h"

namespace zelk::mkcp {
namespace {

// The sender's part of a conversation's key: one-to-one with the address's text form, but
// made without formatting it, which every datagram would pay for.
std::string SenderKey(const netio::Addr& from) {
  if (!from.ip) return "n" + from.String();
  std::string key(1, from.ip->is_v4() ? '4' : '6');
  if (from.ip->is_v4()) {
    const auto b = from.ip->to_v4().to_bytes();
    key.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    const auto b = from.ip->to_v6().to_bytes();
    key.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  key.push_back(char(from.port >> 8));
  key.push_back(char(from.port & 0xFF));
  key += from.zone;
  return key;
}

}  // namespace

// One conversation's datagrams go to its peer through the shared packet connection; its
// termination takes it out of the table and leaves the packet connection open.
class Listener::SessionTransport final : public Transport {
 public:
  SessionTransport(std::weak_ptr<Listener> listener, netio::Addr to, SessionKey key, size_t socket)
      : listener_(std::move(listener)), to_(std::move(to)), key_(std::move(key)), socket_(socket) {}

  netio::Task<Result<void>> WriteDatagram(std::span<const std::byte> datagram) override {
    auto l = listener_.lock();
    if (!l) co_return Fail(ErrNetClosing());
    auto w = co_await l->sockets_[socket_].pc->WriteTo(datagram, to_);
    if (!w) co_return Fail(std::move(w.error()));
    co_return Result<void>{};
  }
  void Close() override {
    if (auto l = listener_.lock()) l->Remove(key_, this);
  }

 private:
  std::weak_ptr<Listener> listener_;
  netio::Addr to_;
  SessionKey key_;
  size_t socket_;
};

Listener::Listener(std::vector<Socket> sockets, Config cfg, SecurityPtr security)
    : sockets_(std::move(sockets)),
      cfg_(std::move(cfg)),
      security_(security),
      reader_(std::move(security), NewPacketHeader(cfg_.Header)->Size()),
      sessions_(std::in_place) {}

Listener::~Listener() {
  if (watch_) watch_->Stop();
}

Result<std::shared_ptr<Listener>> Start(const boost::asio::any_io_executor& ex, Context ctx, netio::PacketConnPtr pc,
                                        Config cfg) {
  std::vector<Socket> sockets;
  sockets.push_back(Socket{ex, std::move(pc)});
  return Start(std::move(sockets), std::move(ctx), std::move(cfg));
}

Result<std::shared_ptr<Listener>> Start(std::vector<Socket> sockets, Context ctx, Config cfg) {
  if (sockets.empty()) return Fail(Error("mkcp: no socket to listen on"));
  auto security = NewSecurity(cfg);
  if (!security) return Fail(std::move(security.error()));
  // A burst of one window of datagrams must fit while the strand is busy with the last one;
  // the system's cap (net.core.rmem_max) may keep the buffers smaller.
  for (const auto& s : sockets) (void)sockopt::UDPBuffers(*s.pc, Listener::kSocketBuffer);
  std::shared_ptr<Listener> l(new Listener(std::move(sockets), std::move(cfg), std::move(*security)));
  for (size_t i = 0; i < l->sockets_.size(); ++i)
    boost::asio::co_spawn(l->sockets_[i].executor, Listener::ReadLoop(l, i), boost::asio::detached);
  if (ctx.CanEnd()) {
    std::weak_ptr<Listener> weak = l;
    // Taken on the listener's executor: the ending thread holding the listener while its
    // other owners let go would destroy it there. The destructor waits for a running post.
    l->watch_.emplace(ctx, l->sockets_.front().executor, [weak] {
      if (auto self = weak.lock()) (void)self->Close();
    });
  }
  return l;
}

netio::Task<Result<std::shared_ptr<Listener>>> Listen(Context ctx, netio::PacketConnPtr pc, Config cfg) {
  co_return Start(co_await boost::asio::this_coro::executor, std::move(ctx), std::move(pc), std::move(cfg));
}

netio::Task<void> Listener::ReadLoop(std::shared_ptr<Listener> self, size_t socket) {
  auto b = buf::Buffer::New(65536);
  const auto& pc = self->sockets_[socket].pc;
  for (;;) {
    b.Reset();
    auto r = co_await pc->ReadFrom(b.FreeBytes());
    if (!r) break;
    co_await self->OnReceive(b.FreeBytes().first(r->n), std::move(r->from), socket);
    // The rest of a burst is taken in this turn, so the conversations it reached flush once
    // for all of it (one acknowledgement for many segments). The bound gives the flush tasks
    // on this strand their turn.
    for (int i = 0; i < kBurst; ++i) {
      auto more = netio::ReadWaitingDatagram(*pc, b.FreeBytes());
      if (!more) break;
      co_await self->OnReceive(b.FreeBytes().first(more->n), std::move(more->from), socket);
    }
  }
  (void)self->Close();
}

netio::Task<void> Listener::OnReceive(std::span<std::byte> datagram, netio::Addr from, size_t socket) {
  auto segments = reader_.Read(datagram);
  if (segments.empty()) co_return;
  SessionKey key{SenderKey(from), Conversation(segments.front())};
  std::shared_ptr<Conn> c;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (!sessions_) co_return;
    if (auto it = sessions_->find(key); it != sessions_->end()) {
      c = it->second.conn;
    } else {
      if (CommandOf(segments.front()) == kCommandClose) co_return;
      auto transport = std::make_shared<SessionTransport>(weak_from_this(), from, key, socket);
      const Transport* id = transport.get();
      auto writer = std::make_unique<PacketWriter>(security_, NewPacketHeader(cfg_.Header), std::move(transport));
      const auto& s = sockets_[socket];
      c = Conn::New(s.executor, s.pc->LocalAddr(), from, key.second, std::move(writer), cfg_);
      sessions_->emplace(key, Session{c, id});
      fresh = true;
    }
  }
  if (fresh && !co_await Enqueue(c)) {
    (void)c->Close();
    co_return;
  }
  c->Input(std::move(segments));
}

netio::Task<bool> Listener::Enqueue(std::shared_ptr<Conn> c) {
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (accept_.size() < kAcceptBacklog) {
        accept_.push_back(std::move(c));
        acceptors_.WakeAll();
        co_return true;
      }
      room_.Add(w, 0);
    }
    int index = co_await w->Wait();
    std::lock_guard lock(mu_);
    room_.Remove(w.get());
    if (index == notify::kCanceled) co_return false;
  }
}

netio::Task<Result<netio::ConnPtr>> Listener::Accept() {
  for (;;) {
    auto w = notify::Waker::Make();
    {
      std::lock_guard lock(mu_);
      if (!accept_.empty()) {
        netio::ConnPtr c = std::move(accept_.front());
        accept_.pop_front();
        room_.WakeAll();
        co_return c;
      }
      if (closed_) co_return Fail(ErrNetClosing());
      acceptors_.Add(w, 0);
    }
    int index = co_await w->Wait();
    std::lock_guard lock(mu_);
    acceptors_.Remove(w.get());
    if (index == notify::kCanceled) co_return Fail(ErrNetClosing());
  }
}

Result<void> Listener::Close() {
  std::map<SessionKey, Session> sessions;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    sessions = std::move(*sessions_);
    sessions_.reset();
    acceptors_.WakeAll();
    room_.WakeAll();
  }
  for (const auto& s : sockets_) (void)s.pc->Close();
  for (auto& [key, s] : sessions) s.conn->Terminate();
  return {};
}

void Listener::Remove(const SessionKey& key, const Transport* transport) {
  std::lock_guard lock(mu_);
  if (!sessions_) return;
  if (auto it = sessions_->find(key); it != sessions_->end() && it->second.transport == transport) sessions_->erase(it);
}

}  // namespace zelk::mkcp
