#include "kernel/common/runtime/loop_end.h"

#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace zelk {
namespace detail {

struct LoopEndItem {
  std::function<void()> action;
  LoopEndEntry* entry;  // lives while listed: its owner unlists it before letting it go
};

// The actions of one loop. It outlives the loop's service while an entry still points to it,
// so that an action stopped after the loop is gone finds it.
struct LoopEnds {
  std::mutex mu;
  bool ended = false;
  std::list<LoopEndItem> actions;
};

struct LoopEndEntry {
  std::shared_ptr<LoopEnds> ends;
  std::list<LoopEndItem>::iterator at;
  bool listed = false;  // under ends->mu
};

}  // namespace detail

namespace {

class LoopEndService final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit LoopEndService(boost::asio::execution_context& owner) : boost::asio::execution_context::service(owner) {}
  const std::shared_ptr<detail::LoopEnds> ends = std::make_shared<detail::LoopEnds>();

 private:
  // Services shut down in the reverse order of their making, all before any is destroyed:
  // the loop's strands and sockets can still take what the actions do. Each action runs
  // outside the lock, as what it ends may stop other actions on its way out, and those
  // then do not run.
  void shutdown() override {
    std::unique_lock lock(ends->mu);
    ends->ended = true;
    while (!ends->actions.empty()) {
      auto action = std::move(ends->actions.front().action);
      ends->actions.front().entry->listed = false;
      ends->actions.pop_front();
      lock.unlock();
      action();
      action = nullptr;
      lock.lock();
    }
  }
};
boost::asio::execution_context::id LoopEndService::id;

}  // namespace

LoopEndAction::LoopEndAction(const boost::asio::any_io_executor& ex, std::function<void()> action) {
  auto& context = boost::asio::query(ex, boost::asio::execution::context_as<boost::asio::execution_context&>);
  entry_ = std::make_shared<detail::LoopEndEntry>();
  entry_->ends = boost::asio::use_service<LoopEndService>(context).ends;
  auto& ends = *entry_->ends;
  std::lock_guard lock(ends.mu);
  if (ends.ended) return;  // made as the loop shuts down, by what its end destroys
  entry_->at = ends.actions.insert(ends.actions.end(), {std::move(action), entry_.get()});
  entry_->listed = true;
}

LoopEndAction& LoopEndAction::operator=(LoopEndAction&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void LoopEndAction::Stop() {
  if (!entry_) return;
  auto entry = std::move(entry_);
  std::function<void()> gone;  // let go outside the lock: it may own what stops another action
  std::lock_guard lock(entry->ends->mu);
  if (!entry->listed) return;
  gone = std::move(entry->at->action);
  entry->ends->actions.erase(entry->at);
  entry->listed = false;
}

}  // namespace zelk
