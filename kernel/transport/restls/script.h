// The record script: the lengths of the first records a side writes after the handshake, so
// that the opening of a connection looks like the start of a browser session instead of the
// fixed-size headers of the protocol inside. The grammar and the default script are in
// README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::restls {

// The length field of a shaped record (what an observer reads in its header).
inline constexpr size_t kMinScriptLength = 64;
inline constexpr size_t kMaxScriptLength = 16384;
inline constexpr size_t kMaxScriptCount = 64;
inline constexpr size_t kMaxScriptSteps = 64;

// Request headers, then a response-sized record, then two full-packet ones.
inline constexpr std::string_view kDefaultScript = "245~90,1180~260,1380~40*2";

struct ScriptStep {
  size_t length = 0;  // kMinScriptLength..kMaxScriptLength
  size_t spread = 0;  // the length is drawn from length..length+spread
  size_t count = 1;   // consecutive records shaped by this step

  friend bool operator==(const ScriptStep&, const ScriptStep&) = default;
};

struct Script {
  std::vector<ScriptStep> steps;
};

// Parses the text; an empty text (or only blanks) is the default script. Errors start with
// "restls script: " and name the step (counted from 1).
Result<std::shared_ptr<const Script>> ParseScript(std::string_view text);

// Walks one script for one writer.
class RecordShaper {
 public:
  explicit RecordShaper(std::shared_ptr<const Script> script) : script_(std::move(script)) {}
  // The length of the next record, drawn within its step; 0 once the script is used up.
  size_t Next();

 private:
  std::shared_ptr<const Script> script_;
  size_t step_ = 0;
  size_t used_ = 0;  // records of the current step written
};

}  // namespace zelk::restls
