#include "kernel/common/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmake/asio_descriptor_states.h"
#include "kernel/common/cpus/cpus.h"
#include "kernel/common/runtime/blocking_pool.h"
#include "kernel/common/runtime/fault.h"
#include "kernel/common/runtime/post_blocking.h"
#include "kernel/common/runtime/post_from_outside.h"

namespace zelk {

namespace {

// The I/O contexts of one runtime, one per thread. Each is told that one thread runs it: asio
// then keeps what a handler posts on that thread's own queue instead of waking another thread
// for it (see docs/ARCHITECTURE.md for the figures). New strands go round the contexts, so
// independent actors spread over the threads. One thread each, their reactors' closed sockets'
// states may be freed once a barrier has gone through their queues.
class Shards {
 public:
  explicit Shards(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<Context>());
      asio_states::ServeReleases(*contexts_.back());
    }
  }
  // The work left in one context can hold objects of another (a connection accepted onto
  // another thread's strand, its accept still pending): every context drops its work and
  // shuts its services down before the first is destroyed.
  ~Shards() {
    for (auto& c : contexts_) c->shutdown();
    for (auto& c : contexts_) asio_states::WithdrawReleases(*c);
    for (auto& c : contexts_) c->destroy();
  }
  boost::asio::io_context& At(size_t i) { return *contexts_[i]; }
  size_t Size() const { return contexts_.size(); }
  boost::asio::io_context& Next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }

 private:
  class Context final : public boost::asio::io_context {
   public:
    Context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::destroy;
    using boost::asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::atomic<size_t> next_{0};
};

// The shards whose context the calling thread runs, on a runtime's I/O threads.
thread_local const Shards* current_shards = nullptr;

// Marks an io_context as one of a runtime's shards, so that strands made from its executors
// may go to its siblings.
class ShardOf final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit ShardOf(boost::asio::execution_context& owner) : boost::asio::execution_context::service(owner) {}
  Shards* shards = nullptr;
  int planned = -1;          // the CPU its thread is to be held to at each start (-1: none)
  std::atomic<int> cpu{-1};  // the CPU its thread is held to now (-1: any)

 private:
  void shutdown() override {}
};
boost::asio::execution_context::id ShardOf::id;

}  // namespace

struct Runtime::Impl {
  Impl(unsigned n, const std::vector<int>& cpus) : shards(n) {
    for (size_t i = 0; i < shards.Size(); ++i) {
      auto& shard = boost::asio::make_service<ShardOf>(static_cast<boost::asio::execution_context&>(shards.At(i)));
      shard.shards = &shards;
      if (i < cpus.size()) {
        shard.planned = cpus[i];
        shard.cpu.store(cpus[i]);  // what the first start is to hold
      }
    }
  }
  Shards shards;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::mutex mu;
};

Runtime::Runtime(unsigned threads) {
  // A runtime left to choose runs one thread per CPU it may use (a process confined to a few
  // gains nothing from more threads, which would only take turns and wake each other), each
  // held to its CPU where the listeners of a port can steer clients to it: a loopback client
  // and its connection's thread then wake each other on one CPU. Held without steering, a
  // client lands on any thread and the connection runs slower at more CPU.
  std::vector<int> cpus;
  if (threads == 0) {
    cpus = UsableCpus();
    threads = std::max<unsigned>(2, cpus.empty() ? std::thread::hardware_concurrency() : unsigned(cpus.size()));
    if (cpus.size() < 2 || !ReuseportSteersByIncomingCpu()) cpus.clear();
  }
  impl_ = std::make_unique<Impl>(threads, cpus);
}

Runtime::~Runtime() { Stop(); }

boost::asio::io_context& Runtime::IoContext() { return impl_->shards.At(0); }

boost::asio::any_io_executor Runtime::Executor() { return impl_->shards.At(0).get_executor(); }

boost::asio::io_context* IoContextOf(const boost::asio::any_io_executor& ex) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(boost::asio::prefer(std::declval<Plain>(),
                                                            boost::asio::execution::outstanding_work.tracked))>;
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

boost::asio::any_io_executor NewStrandOf(const boost::asio::any_io_executor& ex) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (auto* io = IoContextOf(ex); io && boost::asio::has_service<ShardOf>(*io)) {
    return boost::asio::make_strand(boost::asio::use_service<ShardOf>(*io).shards->Next().get_executor());
  }
  if (const auto* io = ex.target<IoExecutor>()) return boost::asio::make_strand(*io);
  if (const auto* s = ex.target<boost::asio::strand<IoExecutor>>()) {
    return boost::asio::make_strand(s->get_inner_executor());
  }
  return boost::asio::make_strand(ex);
}

boost::asio::any_io_executor NewStrandHere(const boost::asio::any_io_executor& ex) {
  if (auto* io = IoContextOf(ex)) return boost::asio::make_strand(io->get_executor());
  return NewStrandOf(ex);
}

boost::asio::any_io_executor SerialExecutorHere(const boost::asio::any_io_executor& ex) {
  if (auto* io = IoContextOf(ex); io && boost::asio::has_service<ShardOf>(*io)) return io->get_executor();
  return NewStrandHere(ex);
}

std::vector<boost::asio::any_io_executor> IoExecutorsOf(const boost::asio::any_io_executor& ex) {
  std::vector<boost::asio::any_io_executor> out;
  auto* io = IoContextOf(ex);
  if (!io || !boost::asio::has_service<ShardOf>(*io)) return out;
  Shards& shards = *boost::asio::use_service<ShardOf>(*io).shards;
  for (size_t i = 0; i < shards.Size(); ++i) out.push_back(shards.At(i).get_executor());
  return out;
}

boost::asio::any_io_executor KeepableExecutorOf(const boost::asio::any_io_executor& ex) {
  if (const auto* s = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return KeepableExecutorOf(s->get_inner_executor());
  }
  if (auto* io = IoContextOf(ex)) return io->get_executor();
  return ex;
}

int CpuOf(const boost::asio::any_io_executor& ex) {
  auto* io = IoContextOf(ex);
  if (!io || !boost::asio::has_service<ShardOf>(*io)) return -1;
  return boost::asio::use_service<ShardOf>(*io).cpu.load();
}

bool OnIoThreadOf(boost::asio::io_context& io) {
  if (!current_shards || !boost::asio::has_service<ShardOf>(io)) return false;
  return boost::asio::use_service<ShardOf>(io).shards == current_shards;
}

boost::asio::any_io_executor Runtime::MakeStrand() {
  return boost::asio::make_strand(impl_->shards.Next().get_executor());
}

void Runtime::Start() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->threads.empty()) return;
  for (size_t i = 0; i < impl_->shards.Size(); ++i) {
    auto& io = impl_->shards.At(i);
    io.restart();  // a runtime stopped before runs again
    impl_->guards.emplace_back(io.get_executor());
    impl_->threads.emplace_back([&io, shards = &impl_->shards] {
      current_shards = shards;
      RunServing(io, "I/O task");
    });
    // Held here rather than by the thread, so the listeners opened after Start know which
    // threads are held: one the system refuses (its CPU went offline, or is outside the
    // cpuset for now) runs on any CPU, and the next start tries its CPU again.
    auto& shard = boost::asio::use_service<ShardOf>(io);
    const int c = shard.planned;
    shard.cpu.store(c >= 0 && HoldToCpu(impl_->threads.back().native_handle(), c) ? c : -1);
  }
}

void Runtime::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->guards.clear();
    for (size_t i = 0; i < impl_->shards.Size(); ++i) impl_->shards.At(i).stop();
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

// A thread idle this long leaves: a burst of blocking work (a provider refresh resolving
// many names) gives its threads back instead of holding them to the core's end.
constexpr std::chrono::seconds kBlockingIdleExit{60};

BlockingThreadPool& BlockingPool() {
  static auto* pool = new BlockingThreadPool(std::max(4u, std::thread::hardware_concurrency()), kBlockingIdleExit);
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
    BlockingPool().Post([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr err;
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
      PostReleasingWork(std::move(work), [handler = std::move(handler), err]() mutable { std::move(handler)(err); });
    });
  }
};

}  // namespace

boost::asio::awaitable<void> RunBlockingErased(std::function<void()> fn) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
      BlockingInitiation{}, boost::asio::use_awaitable, std::move(fn));
}

}  // namespace detail

void PostBlocking(std::function<void()> fn) { detail::BlockingPool().Post(std::move(fn)); }

}  // namespace zelk
