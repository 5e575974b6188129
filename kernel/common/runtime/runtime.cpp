#include "kernel/common/runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/runtime/fault.h"
#include "kernel/common/runtime/post_from_outside.h"

namespace zelk {

struct Runtime::Impl {
  explicit Impl(unsigned n) : threads_wanted(n), io(static_cast<int>(n)) {}
  unsigned threads_wanted;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::mutex mu;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() { Stop(); }

boost::asio::io_context& Runtime::IoContext() { return impl_->io; }

boost::asio::any_io_executor Runtime::Executor() { return impl_->io.get_executor(); }

boost::asio::any_io_executor NewStrandOf(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (const auto* io = ex.target<IoExecutor>()) return boost::asio::make_strand(*io);
  if (const auto* s = ex.target<boost::asio::strand<IoExecutor>>()) {
    return boost::asio::make_strand(s->get_inner_executor());
  }
  return boost::asio::make_strand(ex);
}

boost::asio::io_context* IoContextOf(const boost::asio::any_io_executor& ex) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(boost::asio::prefer(
      std::declval<Plain>(), boost::asio::execution::outstanding_work.tracked))>;
  if (const auto* e = ex.target<Plain>()) return &e->context();
  if (const auto* e = ex.target<Tracked>()) return &e->context();
  if (const auto* s = ex.target<boost::asio::strand<Plain>>()) {
    return &s->get_inner_executor().context();
  }
  if (const auto* s = ex.target<boost::asio::strand<Tracked>>()) {
    return &s->get_inner_executor().context();
  }
  return nullptr;
}

boost::asio::any_io_executor Runtime::MakeStrand() {
  return boost::asio::make_strand(impl_->io.get_executor());
}

void Runtime::Start() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->threads.empty()) return;
  impl_->guard.emplace(impl_->io.get_executor());
  for (unsigned i = 0; i < impl_->threads_wanted; ++i) {
    impl_->threads.emplace_back([this] { RunServing(impl_->io, "I/O task"); });
  }
}

void Runtime::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->guard.reset();
    impl_->io.stop();
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

namespace detail {
namespace {

boost::asio::thread_pool& BlockingPool() {
  static auto* pool = new boost::asio::thread_pool(
      std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

struct BlockingInitiation {
  template <class Handler>
  void operator()(Handler handler, std::function<void()> fn) const {
    // Tracked work keeps the awaiting task's io_context running while fn runs; it goes back
    // with the result, so the pool thread keeps nothing of an io_context that its owner
    // destroys right after the result.
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(BlockingPool(), [fn = std::move(fn), handler = std::move(handler),
                                       work = std::move(work)]() mutable {
      std::exception_ptr err;
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
      PostReleasingWork(std::move(work), [handler = std::move(handler), err]() mutable {
        std::move(handler)(err);
      });
    });
  }
};

}  // namespace

boost::asio::awaitable<void> RunBlockingErased(std::function<void()> fn) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(std::exception_ptr)>(
      BlockingInitiation{}, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace detail
}  // namespace zelk
