// HelperClient: asks the helper service whether it belongs to this build (readiness), and to
// start and stop the core for one session. Every answer and failure becomes a readiness
// value, a reply record or a HelperException.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"

namespace zelk::app {

using ui::Json;

inline constexpr const char* kHelperSocketPath = "/run/zelkcloud/helper.sock";

enum class HelperReadiness { ready, notReady, manifestMissing };

struct HelperStartResponse {
  std::string sessionId;
  int64_t pid = 0;
  bool operator==(const HelperStartResponse&) const = default;
};

struct HelperStopResponse {
  bool stopped = false;
  bool operator==(const HelperStopResponse&) const = default;
};

class HelperException : public ui::ErrorRecord {
 public:
  HelperException(std::string code, std::string message, Json details = nullptr)
      : code(std::move(code)), message(std::move(message)), details(std::move(details)) {}
  std::string Text() const override;

  std::string code;
  std::string message;
  Json details;
};

ui::Error HelperFailure(std::string code, std::string message, Json details = nullptr);

// A 32-character lowercase hexadecimal session id.
bool IsValidSessionId(const std::string& id);

struct HelperClientOptions {
  std::string socketPath = kHelperSocketPath;
  // The helper path that readiness expects: beside the UI's executable.
  std::function<std::string()> expectedHelperPath;
  // The core digest from the manifest; none when missing or invalid.
  std::function<std::optional<std::string>()> readCoreSha256;
};

class HelperClient {
 public:
  explicit HelperClient(HelperClientOptions options = {});
  static HelperClient& instance();

  ui::Future<HelperReadiness> readiness(bool logFailure = true, std::optional<ui::Duration> timeout = std::nullopt);
  ui::Future<ui::Result<HelperStartResponse>> start(std::string address, std::string sessionId);
  ui::Future<ui::Result<HelperStopResponse>> stop(std::string sessionId);

 private:
  ui::Task<HelperReadiness> DoReadiness(bool logFailure, std::optional<ui::Duration> timeout);
  ui::Task<ui::Result<HelperStartResponse>> DoStart(std::string address, std::string sessionId);
  ui::Task<ui::Result<HelperStopResponse>> DoStop(std::string sessionId);
  std::string Digest();

  HelperClientOptions options_;
  std::string cached_digest_;
  ui::TaskScope scope_;
};

inline HelperClient& helperClient() { return HelperClient::instance(); }

}  // namespace zelk::app
