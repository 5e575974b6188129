/*
 * Converts IPC payload text into a MethodCall and outcomes into reply text. Decoding checks the
 * types of id and method but leaves the arguments as raw JSON for the adapters that know the
 * target type. Both success and failure claim the shared flag before they encode, so a late reply
 * is dropped silently.
 */
#include "core/method/method_call.h"

#include "core/corelog/corelog.h"

namespace zelk::core {

Result<MethodCall> DecodeMethodCall(std::string_view payload) {
  // With exceptions off, bad text yields a discarded value, which is distinct from a parsed null.
  Json doc = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    if (payload.empty()) return Fail(Error("unexpected end of JSON input"));
    return Fail(Error("invalid character in JSON input"));
  }
  MethodCall call;
  if (doc.is_null()) return call;
  if (!doc.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into value of type MethodCall", doc.type_name()));
  }
  if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Errorf("json: cannot unmarshal {} into field MethodCall.id of type string", it->type_name()));
    }
    call.id = it->get<std::string>();
  }
  if (auto it = doc.find("method"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Errorf("json: cannot unmarshal {} into field MethodCall.method of type string", it->type_name()));
    }
    call.method = it->get<std::string>();
  }
  // An explicit null still sets the optional; decodeMethodArguments later treats it like an absent
  // key.
  if (auto it = doc.find("arguments"); it != doc.end()) call.arguments = std::move(*it);
  return call;
}

// An empty id is left out of the reply, and "error" appears only on failure, where "result" is
// null.
std::string MethodResponse::Encode(const std::string& id, const Json& result, const Json* error) {
  Json reply = Json::object();
  if (!id.empty()) reply["id"] = id;
  reply["result"] = result;
  if (error) reply["error"] = *error;
  // Texts that are not valid UTF-8 are replaced rather than failing the whole reply.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

netio::Task<void> MethodResponse::send(std::string payload) {
  if (sender_) co_await sender_(std::move(payload));
}

netio::Task<void> MethodResponse::success(Json result) {
  // The claim is taken before sending and never released, so a send that throws cannot be followed
  // by another reply.
  if (!claim()) co_return;
  co_await send(Encode(id_, result, nullptr));
}

netio::Task<void> MethodResponse::failure(std::string code, std::string message, Json details) {
  if (!claim()) co_return;
  Json error = Json::object();
  error["code"] = std::move(code);
  error["message"] = std::move(message);
  error["details"] = std::move(details);
  co_await send(Encode(id_, nullptr, &error));
}

netio::Task<void> MethodResponse::notImplemented(const std::string& method) {
  co_await failure(kNotImplemented, fmt::format("unknown method: {}", method));
}

}  // namespace zelk::core
