// Method calls and their replies as they travel in IPC frames: a call {"id", "method",
// "arguments"} and a reply {"id", "result", "error": {"code", "message", "details"}}. Every
// call gets at most one reply: all copies of a reply share a once-only flag, and only the
// first success or failure sends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"

namespace zelk::core {

using Json = nlohmann::ordered_json;

struct MethodCall {
  std::string id;
  std::string method;
  std::optional<Json> arguments;  // absent key; a JSON null is kept as null
};

// Decodes a call payload. Not JSON, not an object (null decodes as an empty call), or an
// "id" / "method" that is not a text: an error.
Result<MethodCall> DecodeMethodCall(std::string_view payload);

// Error codes of replies.
inline constexpr const char* kInvalidArguments = "invalid_arguments";
inline constexpr const char* kNotImplemented = "not_implemented";
inline constexpr const char* kInternalError = "internal_error";
inline constexpr const char* kCoreError = "core_error";

class MethodResponse {
 public:
  // The sender takes an encoded reply payload; the IPC server's Send in the process.
  using Sender = std::function<netio::Task<void>(std::string)>;

  MethodResponse(std::string id, Sender sender)
      : id_(std::move(id)), claimed_(std::make_shared<std::atomic<bool>>(false)), sender_(std::move(sender)) {}

  const std::string& id() const { return id_; }

  netio::Task<void> success(Json result);
  netio::Task<void> failure(std::string code, std::string message, Json details = nullptr);
  netio::Task<void> notImplemented(const std::string& method);
  // The once-only test: true for the first caller only.
  bool claim() { return !claimed_->exchange(true); }
  bool claimed() const { return claimed_->load(); }

  // The encoded reply (for tests and the sender).
  static std::string Encode(const std::string& id, const Json& result, const Json* error);

 private:
  netio::Task<void> send(std::string payload);
  std::string id_;
  std::shared_ptr<std::atomic<bool>> claimed_;
  Sender sender_;
};

}  // namespace zelk::core
