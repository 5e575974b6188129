// Method-call decoding: the input is one call payload (the JSON of an IPC frame). Checked:
//  - a decoded call, encoded again, decodes to the same call;
//  - arguments decoded into each argument record, encoded again, decode to the same record;
//  - dispatching the call, through the adapters and through the core's method table, sends
//    exactly one reply, which is JSON carrying the call's id and either the handler's result
//    or the expected error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hub/method_table.h"
#include "core/method/arguments.h"
#include "core/method/dispatch.h"
#include "core/method/method_call.h"
#include "fuzz/check.h"
#include "kernel/common/testing/run_task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace zelk::core {
namespace {

Json Encode(const std::string& v) { return v; }
Json Encode(int64_t v) { return v; }
Json Encode(bool v) { return v; }
Json Encode(const InitParams& p) { return {{"home-dir", p.home_dir}, {"version", p.version}}; }
Json Encode(const SetupParams& p) {
  Json map = Json::object();
  for (const auto& [group, proxy] : p.selected_map) map[group] = proxy;
  return {{"selected-map", map}, {"test-url", p.test_url}};
}
Json Encode(const ChangeProxyParams& p) { return {{"group-name", p.group_name}, {"proxy-name", p.proxy_name}}; }
Json Encode(const TestDelayParams& p) {
  return {{"proxy-name", p.proxy_name}, {"test-url", p.test_url}, {"timeout", p.timeout}};
}
Json Encode(const SideLoadParams& p) { return {{"providerName", p.provider_name}, {"data", p.data}}; }
Json Encode(const UpdateParams& p) { return p.fields; }

template <class T>
T Fresh() {
  if constexpr (std::is_same_v<T, SetupParams>) {
    return defaultSetupParams();
  } else {
    return T{};
  }
}

// The decoded record's JSON, or nullopt when the arguments do not decode.
template <class T>
std::optional<Json> DecodeRecord(const Json& args) {
  T first = Fresh<T>();
  if (!DecodeInto(args, first)) return std::nullopt;
  Json encoded = Encode(first);
  T again = Fresh<T>();
  ZELK_FUZZ_CHECK(DecodeInto(encoded, again), "an encoded argument record decodes");
  ZELK_FUZZ_CHECK(Encode(again) == encoded, "an encoded argument record decodes to itself");
  return encoded;
}

// One method per argument record; each answers with the record it decoded.
struct Method {
  const char* name;
  std::optional<Json> (*decode)(const Json&);
  MethodHandler handler;
};

template <class T>
MethodHandler Echo() {
  auto answer = [](const MethodCall&, MethodResponse resp, T args) -> netio::Task<void> {
    co_await resp.success(Encode(args));
  };
  if constexpr (std::is_same_v<T, SetupParams>) {
    return withDefaults(answer);
  } else {
    return withArguments<T>(answer);
  }
}

template <class T>
Method MethodOf(const char* name) {
  return {name, &DecodeRecord<T>, Echo<T>()};
}

const std::vector<Method>& Methods() {
  static const std::vector<Method> methods = {
      MethodOf<InitParams>("initVorta"),
      MethodOf<SetupParams>("setupConfig"),
      MethodOf<ChangeProxyParams>("changeProxy"),
      MethodOf<TestDelayParams>("asyncTestDelay"),
      MethodOf<SideLoadParams>("sideLoadExternalProvider"),
      MethodOf<UpdateParams>("updateConfig"),
      MethodOf<std::string>("getConfig"),
      MethodOf<int64_t>("clearEffect"),
      MethodOf<bool>("getTraffic"),
  };
  return methods;
}

const MethodTable& EchoTable() {
  static const MethodTable table = [] {
    MethodTable t;
    for (const auto& m : Methods()) t[m.name] = m.handler;
    t["getIsInit"] = withoutArguments(
        [](const MethodCall&, MethodResponse resp) -> netio::Task<void> { co_await resp.success(true); });
    return t;
  }();
  return table;
}

// Runs the call and returns the one reply it sent, parsed.
Json Dispatch(const MethodTable& table, const MethodCall& call) {
  std::vector<std::string> sent;
  testing::RunTask([&]() -> netio::Task<void> {
    // Methods that answer from a task of their own run it on this context too.
    // (the context's own executor: a strand must not outlive its context).
    auto ex = co_await boost::asio::this_coro::executor;
    SetCallExecutor(
        static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context)).get_executor());
    MethodResponse resp(call.id, [&](std::string p) -> netio::Task<void> {
      sent.push_back(std::move(p));
      co_return;
    });
    co_await handleMethodCall(table, call, resp);
  });
  SetCallExecutor({});
  ZELK_FUZZ_CHECK(sent.size() == 1, "a call gets exactly one reply");
  Json reply = Json::parse(sent[0], nullptr, false);
  ZELK_FUZZ_CHECK(reply.is_object(), "a reply is a JSON object");
  if (call.id.empty()) {
    ZELK_FUZZ_CHECK(!reply.contains("id"), "a call without id gets a reply without id");
  } else {
    ZELK_FUZZ_CHECK(reply.value("id", "") == call.id, "a reply carries its call's id");
  }
  ZELK_FUZZ_CHECK(reply.contains("result"), "a reply has a result");
  return reply;
}

std::string ErrorCode(const Json& reply) {
  auto it = reply.find("error");
  if (it == reply.end()) return "";
  return it->value("code", "?");
}

void CheckDispatch(const MethodCall& call) {
  if (call.method == "crash") return;  // ends the process by design
  Json reply = Dispatch(EchoTable(), call);
  const Method* method = nullptr;
  for (const auto& m : Methods()) {
    if (call.method == m.name) method = &m;
  }
  if (call.method == "getIsInit") {
    ZELK_FUZZ_CHECK(ErrorCode(reply).empty() && reply["result"] == true, "a call without arguments");
  } else if (!method) {
    ZELK_FUZZ_CHECK(ErrorCode(reply) == kNotImplemented, "an unknown method is not implemented");
  } else {
    std::optional<Json> want;
    if (call.arguments && !call.arguments->is_null()) want = method->decode(*call.arguments);
    if (want) {
      ZELK_FUZZ_CHECK(ErrorCode(reply).empty(), "decodable arguments reach the handler");
      ZELK_FUZZ_CHECK(reply["result"] == Json::parse(want->dump()), "the handler gets the record");
    } else {
      ZELK_FUZZ_CHECK(ErrorCode(reply) == kInvalidArguments, "bad arguments are refused");
    }
  }
  std::string code = ErrorCode(Dispatch(methodTable(), call));
  // Failures of the methods themselves: no configuration file, no provider exists here.
  ZELK_FUZZ_CHECK(code == kNotImplemented || code == kInvalidArguments || code.empty() || code == kCoreError ||
                      code == "provider_not_found",
                  "the core's table answers every call");
}

void CheckRoundTrip(const MethodCall& call) {
  Json envelope = Json::object();
  if (!call.id.empty()) envelope["id"] = call.id;
  if (!call.method.empty()) envelope["method"] = call.method;
  if (call.arguments) envelope["arguments"] = *call.arguments;
  auto again = DecodeMethodCall(envelope.dump());
  ZELK_FUZZ_CHECK(again, "an encoded call decodes");
  ZELK_FUZZ_CHECK(again->id == call.id && again->method == call.method, "an encoded call's names");
  ZELK_FUZZ_CHECK(again->arguments.has_value() == call.arguments.has_value() &&
                      (!call.arguments || again->arguments->dump() == call.arguments->dump()),
                  "an encoded call's arguments");
}

}  // namespace
}  // namespace zelk::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk::core;
  auto call = DecodeMethodCall(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  CheckRoundTrip(*call);
  if (call->arguments) {
    for (const auto& m : Methods()) (void)m.decode(*call->arguments);
  }
  CheckDispatch(*call);
  return 0;
}
