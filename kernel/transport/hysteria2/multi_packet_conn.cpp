/*
 * Merges several sockets into one stream of datagrams. One detached task per socket feeds a shared
 * queue that the read side drains. Each arrival also records which socket its sender was last
 * heard on, and the write side looks that up to choose the way out. The queue, the peer map and
 * the first error have no lock, so the tasks must share one serial executor.
 */
#include "kernel/transport/hysteria2/multi_packet_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <deque>
#include <map>

#include "kernel/transport/quic/core.h"

namespace zelk::hysteria2 {
namespace {

namespace asio = boost::asio;

// Bounds what a slow reader can cost in memory; beyond it new datagrams are dropped.
constexpr size_t kMaxQueued = 1024;

class MultiPacketConn final : public netio::PacketConn {
 public:
  MultiPacketConn(std::vector<netio::PacketConnPtr> sockets, asio::any_io_executor ex)
      : sockets_(std::move(sockets)), ex_(std::move(ex)) {}

  // Kept out of the constructor because shared_from_this() needs an owning shared_ptr to exist.
  // Each task holds its own reference, so the object outlives its readers.
  void Start() {
    for (size_t i = 0; i < sockets_.size(); ++i) {
      asio::co_spawn(ex_, ReadLoop(std::static_pointer_cast<MultiPacketConn>(shared_from_this()), i), asio::detached);
    }
  }

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    // A loop, because NotifyAll wakes every waiter and another may have emptied the queue. The
    // error is looked at only when nothing is queued, so datagrams received before it are still
    // delivered.
    while (queue_.empty()) {
      if (error_) co_return Fail(*error_);
      co_await waiters_.Wait(ex_);
    }
    auto d = std::move(queue_.front());
    queue_.pop_front();
    const size_t n = std::min(p.size(), d.bytes.size());
    std::memcpy(p.data(), d.bytes.data(), n);
    co_return ReadResult{n, d.from};
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    auto it = last_socket_.find(to.String());
    co_return co_await sockets_[it == last_socket_.end() ? 0 : it->second]->WriteTo(p, to);
  }
  Result<void> Close() override {
    for (auto& s : sockets_) (void)s->Close();
    return {};
  }
  netio::Addr LocalAddr() const override { return sockets_.front()->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }

 private:
  struct Datagram {
    std::vector<uint8_t> bytes;
    netio::Addr from;
  };

  static netio::Task<void> ReadLoop(std::shared_ptr<MultiPacketConn> self, size_t i) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await self->sockets_[i]->ReadFrom(buf);
      if (!r) {
        if (!self->error_) self->error_ = r.error();
        self->waiters_.NotifyAll();
        co_return;
      }
      // Done before the queue check, so that even a dropped datagram updates the socket for
      // replies to its sender.
      self->last_socket_[r->from.String()] = i;
      if (self->queue_.size() >= kMaxQueued) continue;
      auto* b = reinterpret_cast<const uint8_t*>(buf.data());
      self->queue_.push_back({std::vector<uint8_t>(b, b + r->n), r->from});
      self->waiters_.NotifyAll();
    }
  }

  std::vector<netio::PacketConnPtr> sockets_;
  asio::any_io_executor ex_;
  std::deque<Datagram> queue_;
  std::map<std::string, size_t> last_socket_;
  std::optional<Error> error_;
  quic::Waiters waiters_;
};

}  // namespace

netio::Task<Result<netio::PacketConnPtr>> NewMultiPacketConn(std::vector<netio::PacketConnPtr> sockets) {
  if (sockets.empty()) co_return Fail(Error("hysteria2: no socket to listen on"));
  if (sockets.size() == 1) co_return sockets.front();
  auto c = std::make_shared<MultiPacketConn>(std::move(sockets), co_await asio::this_coro::executor);
  c->Start();
  co_return c;
}

}  // namespace zelk::hysteria2
