/*
 * Delays the client's data until the server has sent something: the first Write sends only a
 * random head, and the first Read discards one segment and releases what was held. Both tasks pass
 * their bytes through send_, whose mutex also guards the flags, so the order survives when they
 * meet. Once the queue runs dry after that first Read, raw_trans_sent_ is set and writes go
 * straight to the connection.
 */
#include "kernel/transport/ssr/obfs/random_head.h"

#include <boost/asio/this_coro.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/transport/ssr/obfs/plugins.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::obfs {

std::vector<std::byte> RandomHeadBytes() {
  size_t n = 4 + size_t(tools::RandIntN(96));
  std::vector<std::byte> head(n + 4);
  tools::RandBytes(std::span(head).first(n));
  tools::PutLE32(head.data() + n, ~tools::CRC32(std::span(head).first(n)));
  return head;
}

netio::ConnPtr RandomHead::StreamConn(netio::ConnPtr c) const { return std::make_shared<RandomHeadConn>(std::move(c)); }

bool RandomHeadConn::NeedHandshake() const {
  std::lock_guard lock(send_.mu);
  return !has_sent_header_;
}

bool RandomHeadConn::WriterReplaceable() const {
  std::lock_guard lock(send_.mu);
  return raw_trans_sent_;
}

bool RandomHeadConn::ReaderReplaceable() const {
  std::lock_guard lock(send_.mu);
  return raw_trans_recv_;
}

netio::Task<Result<size_t>> RandomHeadConn::Write(std::span<const std::byte> p) {
  bool drain = false;
  {
    std::lock_guard lock(send_.mu);
    if (!raw_trans_sent_) {
      if (!has_sent_header_) {
        has_sent_header_ = true;
        send_.AppendLocked(RandomHeadBytes());
      }
      if (raw_trans_recv_) {
        send_.AppendLocked(p);
      } else {
        held_.insert(held_.end(), p.begin(), p.end());
      }
      // False means that there is nothing to send or that another task is sending and will pick up
      // the bytes just queued; either way this call is done.
      drain = send_.ClaimLocked();
      if (!drain) {
        if (raw_trans_recv_ && !send_.InFlightLocked()) raw_trans_sent_ = true;
        co_return p.size();
      }
    }
  }
  // Without a claim, this point is reached only when raw_trans_sent_ was already set.
  if (!drain) co_return co_await conn_->Write(p);
  auto r = co_await send_.Drain(conn_, [this] {
    // Runs under send_.mu, so it must not lock again. Before the server's first segment an empty
    // queue is no sign of completion, as held_ may still have data.
    if (raw_trans_recv_) raw_trans_sent_ = true;
  });
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<size_t>> RandomHeadConn::Read(std::span<std::byte> p) {
  if (!raw_trans_recv_) {
    {
      auto b = buf::Buffer::New(32768);
      // The server's first segment is camouflage only; what it says (or fails with) does not matter.
      (void)co_await conn_->Read(b.FreeBytes());
    }
    bool drain = false;
    {
      std::lock_guard lock(send_.mu);
      // Setting the flag and moving held_ under one lock means a concurrent Write lands either in
      // held_ before the move or in the queue behind it, never out of order.
      raw_trans_recv_ = true;
      send_.AppendLocked(held_);
      held_.clear();
      drain = send_.ClaimLocked();
      if (!drain && !send_.InFlightLocked()) raw_trans_sent_ = true;
    }
    if (drain) {
      send_.SpawnDrain(co_await boost::asio::this_coro::executor, conn_, shared_from_this(),
                       [this] { raw_trans_sent_ = true; });
    }
  }
  co_return co_await conn_->Read(p);
}

ObfsPtr NewRandomHead(const Base& base) { return std::make_shared<RandomHead>(base); }

}  // namespace zelk::ssr::obfs
