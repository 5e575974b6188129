// Dispatch of method calls: the table of method names, the adapters that decode a method's
// arguments before its handler runs, and the fault guards that turn an unexpected exception
// in a handler into an "internal_error" reply while the process keeps serving.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/method/arguments.h"
#include "core/method/method_call.h"

namespace zelk::core {

using MethodHandler = std::function<netio::Task<void>(const MethodCall&, MethodResponse)>;
using MethodTable = std::map<std::string, MethodHandler, std::less<>>;

// Runs a call: "crash" ends the process with status 2 before anything else; an unknown
// method answers "not_implemented"; a faulting handler answers "internal_error".
netio::Task<void> handleMethodCall(const MethodTable& table, MethodCall call, MethodResponse resp);

// Decodes the call's arguments into `target`; on failure answers "invalid_arguments" and
// returns false ("missing arguments" when the key is absent or null).
template <class T>
netio::Task<bool> decodeMethodArguments(const MethodCall& call, MethodResponse& resp, T& target) {
  std::optional<Error> err;
  if (!call.arguments || call.arguments->is_null()) {
    err = Error("missing arguments");
  } else if (auto r = DecodeInto(*call.arguments, target); !r) {
    err = r.error();
  }
  if (!err) co_return true;
  co_await resp.failure(kInvalidArguments, fmt::format("invalid arguments for {}: {}", call.method, err->Message()));
  co_return false;
}

MethodHandler withoutArguments(std::function<netio::Task<void>(const MethodCall&, MethodResponse)> handler);

template <class T>
MethodHandler withArguments(std::function<netio::Task<void>(const MethodCall&, MethodResponse, T)> handler) {
  return [handler](const MethodCall& call, MethodResponse resp) -> netio::Task<void> {
    T args{};
    if (!co_await decodeMethodArguments(call, resp, args)) co_return;
    co_await handler(call, resp, std::move(args));
  };
}

// setupConfig only: the arguments are decoded over defaultSetupParams().
MethodHandler withDefaults(std::function<netio::Task<void>(const MethodCall&, MethodResponse, SetupParams)> handler);

// Starts `body` in a task of its own under a fault guard that logs "panic in async handler"
// and answers "internal_error" through `resp` if nothing has answered yet.
void safeGo(MethodResponse resp, std::function<netio::Task<void>()> body);
// Starts `body` detached; a fault is only logged as "panic in <name>: ...".
void safeGoDetached(std::string name, std::function<netio::Task<void>()> body);

// Stack text of the calling thread, at most `limit` bytes.
std::string StackTrace(size_t limit = 4096);

// The executor new call tasks run on (a fresh strand of it per task); set once at start.
void SetCallExecutor(boost::asio::any_io_executor ex);

}  // namespace zelk::core
