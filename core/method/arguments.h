// Argument records of the core methods and their decoding from the call's raw "arguments",
// by the rules of standard JSON decoding: a value of the wrong JSON type fails, unknown object
// keys are ignored, a null leaves the target as it was.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/method/method_call.h"

namespace zelk::core {

struct InitParams {
  std::string home_dir;  // "home-dir"
  int64_t version = 0;   // "version"
};

struct SetupParams {
  std::map<std::string, std::string> selected_map;  // "selected-map": group -> proxy
  std::string test_url;                             // "test-url"
};

struct ChangeProxyParams {
  std::string group_name;  // "group-name"
  std::string proxy_name;  // "proxy-name"
};

struct TestDelayParams {
  std::string proxy_name;  // "proxy-name"
  std::string test_url;    // "test-url"
  int64_t timeout = 0;     // "timeout", milliseconds
};

struct SideLoadParams {
  std::string provider_name;  // "providerName"
  std::string data;           // "data"
};

// The live settings change; kept as the decoded object until its fields are read.
struct UpdateParams {
  Json fields = Json::object();
};

Result<void> DecodeInto(const Json& j, std::string& out);
Result<void> DecodeInto(const Json& j, int64_t& out);
Result<void> DecodeInto(const Json& j, bool& out);
Result<void> DecodeInto(const Json& j, InitParams& out);
Result<void> DecodeInto(const Json& j, SetupParams& out);
Result<void> DecodeInto(const Json& j, ChangeProxyParams& out);
Result<void> DecodeInto(const Json& j, TestDelayParams& out);
Result<void> DecodeInto(const Json& j, SideLoadParams& out);
Result<void> DecodeInto(const Json& j, UpdateParams& out);

// The defaults setupConfig decodes its arguments over.
SetupParams defaultSetupParams();
// The built-in delay-test URL.
inline constexpr const char* kDefaultTestURL = "https://www.gstatic.com/generate_204";

}  // namespace zelk::core
