/*
 * Looks up a decoded call's handler by method name, runs it, and keeps exceptions from handler
 * code out of the caller. handleMethodCall awaits the handler inside the caller's own task, while
 * safeGo and safeGoDetached start separate tasks on the shared executor, so SetCallExecutor has to
 * run before either of them. Where a guard replies, it relies on the claim flag that copies of a
 * MethodResponse share: a fault after an answer is still logged but sends nothing more.
 */
#include "core/method/dispatch.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/corelog/corelog.h"

namespace zelk::core {
namespace {

boost::asio::any_io_executor& CallExecutor() {
  static boost::asio::any_io_executor ex;
  return ex;
}

// An exception_ptr has to be rethrown to be inspected. A null pointer, or a thrown value not
// derived from std::exception such as an int, ends at the fixed text.
std::string FaultText(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown fault";
}

}  // namespace

void SetCallExecutor(boost::asio::any_io_executor ex) { CallExecutor() = std::move(ex); }

std::string StackTrace(size_t limit) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  // backtrace_symbols returns null when it cannot allocate, which leaves the trace empty.
  for (int i = 0; i < n && names; ++i) {
    out += names[i];
    out += '\n';
    if (out.size() >= limit) break;
  }
  // The names and their array are one malloc block, so one free releases both.
  std::free(names);
  if (out.size() > limit) out.resize(limit);
  return out;
}

netio::Task<void> handleMethodCall(const MethodTable& table, MethodCall call, MethodResponse resp) {
  if (call.method == "crash") {
    WriteStderrLine("handle invoke crash");
    ::_exit(2);
  }
  // C++ forbids co_await inside a catch block, so the fault is only recorded there and the reply
  // is awaited afterwards.
  std::exception_ptr fault;
  std::string trace;
  try {
    auto it = table.find(call.method);
    if (it == table.end()) {
      co_await resp.notImplemented(call.method);
    } else {
      co_await it->second(call, resp);
    }
  } catch (...) {
    fault = std::current_exception();
    trace = StackTrace();
  }
  if (fault) {
    std::string what = FaultText(fault);
    logError("panic in handleMethodCall({}): {}\n{}", call.method, what, trace);
    co_await resp.failure(kInternalError, fmt::format("internal panic: {}", what));
  }
}

MethodHandler withoutArguments(std::function<netio::Task<void>(const MethodCall&, MethodResponse)> handler) {
  return handler;
}

MethodHandler withDefaults(std::function<netio::Task<void>(const MethodCall&, MethodResponse, SetupParams)> handler) {
  return [handler](const MethodCall& call, MethodResponse resp) -> netio::Task<void> {
    // Built anew for each call, so values decoded for one call never carry over into the next.
    SetupParams args = defaultSetupParams();
    if (!co_await decodeMethodArguments(call, resp, args)) co_return;
    co_await handler(call, resp, std::move(args));
  };
}

void safeGo(MethodResponse resp, std::function<netio::Task<void>()> body) {
  auto ex = boost::asio::make_strand(CallExecutor());
  // The lambda captures nothing on purpose: the closure dies with this statement, while parameters
  // are moved into the coroutine frame and live until the task ends.
  boost::asio::co_spawn(
      ex,
      [](MethodResponse resp, std::function<netio::Task<void>()> body) -> netio::Task<void> {
        std::exception_ptr fault;
        std::string trace;
        try {
          co_await body();
        } catch (...) {
          fault = std::current_exception();
          trace = StackTrace();
        }
        if (!fault) co_return;
        std::string what = FaultText(fault);
        logError("panic in async handler: {}\n{}", what, trace);
        co_await resp.failure(kInternalError, fmt::format("internal panic: {}", what));
      }(std::move(resp), std::move(body)),
      boost::asio::detached);
}

void safeGoDetached(std::string name, std::function<netio::Task<void>()> body) {
  auto ex = boost::asio::make_strand(CallExecutor());
  boost::asio::co_spawn(
      ex,
      [](std::string name, std::function<netio::Task<void>()> body) -> netio::Task<void> {
        try {
          co_await body();
        } catch (...) {
          logError("panic in {}: {}\n{}", name, FaultText(std::current_exception()), StackTrace());
        }
      }(std::move(name), std::move(body)),
      boost::asio::detached);
}

}  // namespace zelk::core
