// The results of the helper tasks of one server handshake, in the order the tasks finish: the
// handshake relays start their copiers here and wait for the first one to end, then for the
// rest, so no copier outlives the call that started it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/transport/shadowtls/record.h"

namespace zelk::shadowtls {

class TaskResults : public std::enable_shared_from_this<TaskResults> {
 public:
  struct Outcome {
    int task = 0;
    Result<Bytes> result;
  };

  // Runs the task on the executor; its result (or the fault it threw) is queued when it ends.
  void Start(const boost::asio::any_io_executor& ex, int task, netio::Task<Result<Bytes>> work);
  // The next result to arrive.
  netio::Task<Outcome> Next();

 private:
  void Push(Outcome outcome);

  std::mutex mu_;
  std::deque<Outcome> done_;
  std::shared_ptr<notify::Waker> waiter_;
};

}  // namespace zelk::shadowtls
