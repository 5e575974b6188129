/*
 * Reorders numbered posts into one byte stream between pushing and reading coroutines. Push stores
 * a payload under its number, and Read hands out only the number that is next in turn. One mutex
 * guards the state, and two wait lists signal "something arrived" and "room was made". Wakers are
 * enlisted under the mutex but awaited outside it, so no wake-up is lost and no lock is held
 * across a suspension.
 */
#include "kernel/transport/xhttp/upload_queue.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::xhttp {

netio::Task<Result<void>> UploadQueue::Push(Packet p) {
  for (;;) {
    std::shared_ptr<notify::Waker> waker;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrClosedPipe());
      if (reader_) co_return Fail(Error("uploadQueue.reader already exists"));
      if (p.Reader) {
        reader_ = std::move(p.Reader);
        reader_executor_ = p.ReaderExecutor;
        cond_pushed_.WakeAll();
        co_return Result<void>{};
      }
      // The test runs before the insert, hence the one extra: with a limit of 2, a push that finds
      // 2 stored still goes in as the third. A repeated number replaces the payload still stored
      // under it.
      if (int64_t(packets_.size()) <= max_packets_) {
        packets_[p.Seq] = std::move(p.Payload);
        cond_pushed_.WakeAll();
        co_return Result<void>{};
      }
      waker = notify::Waker::Make();
      cond_popped_.Add(waker, 0);
    }
    if (co_await waker->Wait() == notify::kCanceled) {
      std::lock_guard lock(mu_);
      cond_popped_.Remove(waker.get());
      co_return Fail(ErrCanceled());
    }
  }
}

netio::Task<Result<size_t>> UploadQueue::Read(std::span<std::byte> b) {
  for (;;) {
    std::shared_ptr<notify::Waker> waker;
    std::shared_ptr<ByteSource> attached;
    boost::asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      // A loop, so that empty payloads are stepped over instead of being returned as a read of 0
      // bytes.
      while (buf_at_ >= buf_.size()) {
        auto it = packets_.find(next_seq_);
        if (it != packets_.end()) {
          buf_ = std::move(it->second);
          buf_at_ = 0;
          packets_.erase(it);
          ++next_seq_;
          cond_popped_.WakeAll();
          continue;
        }
        break;
      }
      if (buf_at_ < buf_.size()) {
        size_t n = std::min(b.size(), buf_.size() - buf_at_);
        std::memcpy(b.data(), buf_.data() + buf_at_, n);
        buf_at_ += n;
        co_return n;
      }
      if (reader_) {
        attached = reader_;
        ex = reader_executor_;
      } else if (closed_) {
        // Reached only when the next number isn't stored, so posts already in sequence are still
        // delivered after Close.
        co_return Fail(ErrEOF());
      } else if (int64_t(packets_.size()) > max_packets_) {
        // The queue is full and the next number is missing. Pushes now wait for room that only a
        // read could make, so waiting here would never end.
        co_return Fail(Error("packet queue is too large"));
      } else {
        waker = notify::Waker::Make();
        cond_pushed_.Add(waker, 0);
      }
    }
    if (attached) {
      // The upload's body lives on its request's executor.
      if (ex) co_return co_await boost::asio::co_spawn(ex, attached->Read(b), boost::asio::use_awaitable);
      co_return co_await attached->Read(b);
    }
    if (co_await waker->Wait() == notify::kCanceled) {
      std::lock_guard lock(mu_);
      cond_pushed_.Remove(waker.get());
      co_return Fail(ErrCanceled());
    }
  }
}

Result<void> UploadQueue::Close() {
  std::shared_ptr<ByteSource> attached;
  {
    std::lock_guard lock(mu_);
    attached = reader_;
    closed_ = true;
    cond_pushed_.WakeAll();
    cond_popped_.WakeAll();
  }
  // Closed outside the mutex, so the stream's own Close can't block or re-enter the queue under
  // it.
  if (attached) return attached->Close();
  return {};
}

}  // namespace zelk::xhttp
