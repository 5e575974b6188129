/*
 * Presents many sessions as one packet connection. For each added session a readSession task moves
 * its datagrams into one shared queue, which ReadFrom empties; WriteTo goes the other way and
 * finds the session by the address. The context ends the waits on the queue, and the session map,
 * guarded by the mutex, is given up for good on Close.
 */
#include "kernel/transport/mekya/packet_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zelk::mekya {

wrappedPacketConn::wrappedPacketConn(const Context& parent, netio::Addr local) : local_(std::move(local)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

wrappedPacketConn::~wrappedPacketConn() { (void)Close(); }

Result<void> wrappedPacketConn::addSession(std::shared_ptr<serverSession> s, const boost::asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that Close takes to empty the map, so a session cannot slip in after
    // Close has collected them.
    if (ctx_.Done() || !sessions_) return Fail(ErrNetClosing());
    (*sessions_)[s->ID()] = s;
  }
  boost::asio::co_spawn(ex, readSession(std::static_pointer_cast<wrappedPacketConn>(shared_from_this()), std::move(s)),
                        boost::asio::detached);
  return {};
}

netio::Task<void> wrappedPacketConn::readSession(std::shared_ptr<wrappedPacketConn> self,
                                                 std::shared_ptr<serverSession> s) {
  const Until until{.ctx = self->ctx_};
  auto b = buf::Buffer::New(kMaxServerDatagram);
  for (;;) {
    b.Reset();
    auto n = co_await s->Read(b.FreeBytes().first(kMaxServerDatagram));
    if (!n) break;
    // The buffer is reused for the next read, so the queue gets a copy of just the n bytes read.
    packet p{s->Addr(), buf::Buffer::Copy(b.FreeBytes().first(*n))};
    // The wait has the context as its limit, so a closed connection does not leave this task stuck
    // on the queue.
    if (co_await self->read_chan_.Push(std::move(p), until) != WaitEnd::kItem) break;
  }
}

netio::Task<Result<netio::PacketConn::ReadResult>> wrappedPacketConn::ReadFrom(std::span<std::byte> p) {
  auto [end, pk] = co_await read_chan_.Pop(Until{.ctx = ctx_, .deadline = deadlines_.read.Wait()});
  if (end != WaitEnd::kItem) co_return Fail(WaitError(end, ctx_));
  co_return ReadResult{pk->data.Read(p), std::move(pk->addr)};
}

netio::Task<Result<size_t>> wrappedPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  // One check up front is enough, as the session's Write is a plain call that is not awaited.
  if (deadlines_.write.Wait()->Closed()) co_return Fail(ErrTimeout());
  if (auto e = ctx_.Err()) co_return Fail(*e);
  // The session is copied out so that its Write runs without the lock. Its address must match as
  // well as its ID, because addSession replaces an entry with the same ID.
  std::shared_ptr<serverSession> s;
  {
    std::lock_guard lock(mu_);
    if (sessions_)
      if (auto it = sessions_->find(SessionOf(to)); it != sessions_->end() && it->second->Addr() == to) s = it->second;
  }
  if (!s) co_return Fail(ErrNetClosing());
  co_return s->Write(p);
}

Result<void> wrappedPacketConn::Close() {
  // Cancelled first, which wakes readers and the tasks pushing to the queue before the sessions
  // are closed.
  cancel_();
  std::map<std::string, std::shared_ptr<serverSession>> sessions;
  {
    std::lock_guard lock(mu_);
    if (!sessions_) return {};
    // Moved out so that the sessions are closed without holding mu_; the reset below makes a
    // second Close return early and addSession fail.
    sessions = std::move(*sessions_);
    sessions_.reset();
  }
  for (auto& [id, s] : sessions) s->Close();
  return {};
}

}  // namespace zelk::mekya
