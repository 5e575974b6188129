/*
 * Sends a configuration through a replaceable script evaluator and accepts only a JSON object in
 * return.
 */
#include "app/realprofile/script_step.h"

#include "app/common/json/json_parse.h"
#include "app/core/native_bridge/native_bridge.h"

namespace zelk::app {

ScriptEvaluator& scriptEvaluator() {
  // Built on first use and returned by reference, so assigning to the result replaces it for later
  // calls.
  static ScriptEvaluator evaluator = [](std::string script, std::string config) {
    return NativeBridge::instance().evaluateScript(std::move(script), std::move(config));
  };
  return evaluator;
}

ui::Task<ui::Result<ui::Json>> handleEvaluate(std::string script, ui::Json config) {
  // Gives the script a map to index even when the profile has no providers.
  if (!config.contains("proxy-providers") || config["proxy-providers"].is_null()) {
    config["proxy-providers"] = ui::Json::object();
  }
  auto out = co_await scriptEvaluator()(std::move(script), config.dump());
  if (!out) co_return ui::Fail(ui::Error::Format(out.error().Text()));
  // Text that does not parse is no object either, so one check covers both.
  ui::Json result = ui::ParseJsonOrDiscarded(*out);
  if (!result.is_object()) co_return ui::Fail(ui::Error::Format("script did not return a configuration object"));
  co_return result;
}

}  // namespace zelk::app
