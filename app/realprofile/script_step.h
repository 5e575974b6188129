// The override-script step of an apply: the profile's configuration handed to its script as
// JSON, and the configuration object the script returns.
#pragma once

#include <functional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/error/error.h"

namespace zelk::app {

// Script text and configuration JSON to the returned JSON text.
using ScriptEvaluator = std::function<ui::Task<ui::Result<std::string>>(std::string script, std::string config)>;

// The process's evaluator: the native bridge's evaluateScript unless replaced.
ScriptEvaluator& scriptEvaluator();

// Fails with the evaluator's failure text, or "script did not return a configuration object".
ui::Task<ui::Result<ui::Json>> handleEvaluate(std::string script, ui::Json config);

}  // namespace zelk::app
