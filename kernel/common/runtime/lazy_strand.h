// A strand made on first use from the first caller's executor and shared by every later
// caller: the home of an object (a client's connection) that is first needed by a dial
// running anywhere.
#pragma once

#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/runtime/runtime.h"

namespace zelk {

class LazyStrand {
 public:
  boost::asio::any_io_executor Get(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    if (!strand_) strand_ = NewStrandOf(ex);
    return *strand_;
  }
  // The strand when one was made.
  std::optional<boost::asio::any_io_executor> IfAny() {
    std::lock_guard lock(mu_);
    return strand_;
  }

 private:
  std::mutex mu_;
  std::optional<boost::asio::any_io_executor> strand_;
};

}  // namespace zelk
