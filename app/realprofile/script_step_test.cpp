/*
 * Tests the script step in two ways: with real scripts run through the native bridge, and with a
 * replaced evaluator that returns fixed text. Evaluate prepares the bridge and waits for the
 * result; the replaced evaluator reaches outputs that a script would hardly give. A log export
 * test stands at the end.
 */
#include "app/realprofile/script_step.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/core/native_bridge/native_bridge.h"
#include "app/realprofile/log_export.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app {
namespace {

using ui::testing::RunSync;

ui::Result<ui::Json> Evaluate(std::string script, ui::Json config) {
  ::setenv("ZELKCLOUD_SCRIPT_RUNNER", ::zelk::testing::ProgramPath("ZelkScriptRunner").c_str(), 1);
  // The bridge is one instance for the process, so only the first call that finds it uninitialized
  // starts it.
  if (!NativeBridge::instance().Initialized()) RunSync(NativeBridge::instance().initApp());
  auto r = RunSync(handleEvaluate(std::move(script), std::move(config)));
  EXPECT_TRUE(r.has_value());
  // A task that did not finish becomes a failure here, so the tests handle a single kind of
  // result.
  return r ? std::move(*r) : ui::Fail(ui::Error::State("unfinished"));
}

// The input has no proxy-providers; seen being "object" shows that the script was given an empty
// map for it.
TEST(ScriptStep, TheScriptRewritesTheConfigurationThroughTheBridge) {
  auto out = Evaluate(
      "function main(c) { c.rules.unshift('DOMAIN,x.test,DIRECT'); c.seen = typeof c['proxy-providers']; return c; }",
      {{"rules", {"MATCH,DIRECT"}}});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, (ui::Json{{"rules", {"DOMAIN,x.test,DIRECT", "MATCH,DIRECT"}},
                            {"proxy-providers", ui::Json::object()},
                            {"seen", "object"}}));
}

// A list, a text and null are all valid JSON, so it is the object check that must turn them down.
TEST(ScriptStep, AScriptThatGivesNoConfigurationFails) {
  for (const char* script : {"function main(c) { return [c]; }", "function main(c) { return 'text'; }",
                             "function main(c) { return null; }"}) {
    auto out = Evaluate(script, ui::Json::object());
    ASSERT_FALSE(out) << script;
    EXPECT_EQ(out.error().Message(), "script did not return a configuration object");
  }
  // An exception in the script takes the other path: the evaluator itself fails, and its text must
  // reach the caller.
  auto thrown = Evaluate("function main(c) { throw new Error('no'); }", ui::Json::object());
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().Message().find("script error: no"), std::string::npos) << thrown.error().Message();
}

// Takes the text by value, so the coroutine keeps its own copy while it runs.
ui::Task<ui::Result<std::string>> Printed(std::string text) { co_return text; }

// What the script runner prints is read as one configuration object; any other text, a
// document nested too deeply among them, is no configuration.
TEST(ScriptStep, ARunnersOutputThatIsNoObjectGivesNoConfiguration) {
  // The evaluator is shared by the whole process, so it is saved here and put back at the end for
  // the tests that need the bridge.
  const ScriptEvaluator previous = scriptEvaluator();
  const std::vector<std::pair<std::string, bool>> outputs = {
      {R"({"rules":["MATCH,DIRECT"]})", true},         {"[1]", false}, {"not json", false}, {R"({"rules":)", false},
      {ui::testing::DocumentNestedTooDeeply(), false},
  };
  for (const auto& [output, configuration] : outputs) {
    SCOPED_TRACE(output.substr(0, 40));
    scriptEvaluator() = [text = output](std::string, std::string) { return Printed(text); };
    auto out = RunSync(handleEvaluate("function main(c) { return c; }", ui::Json::object()));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->has_value(), configuration);
    if (configuration) {
      EXPECT_EQ(**out, ui::Json::parse(output));
    } else {
      EXPECT_EQ(out->error().Message(), "script did not return a configuration object");
    }
  }
  scriptEvaluator() = previous;
}

// The host name is masked while the IP address stays. Entries are joined by line breaks with none
// after the last, and no entries give an empty text.
TEST(LogExport, OneMaskedLinePerEntry) {
  std::vector<Log> logs = {{LogLevel::info, "dial www.example.com", "2026-01-02 03:04:05"},
                           {LogLevel::error, "from 10.0.0.1", "2026-01-02 03:04:06"}};
  auto text = ui::testing::Wait(encodeLogsTask(logs));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Log(logLevel: LogLevel.info, payload: dial ****, dateTime: 2026-01-02 03:04:05)\n"
            "Log(logLevel: LogLevel.error, payload: from 10.0.0.1, dateTime: 2026-01-02 03:04:06)");
  EXPECT_EQ(_encodeLogsTask({}), "");
}

}  // namespace
}  // namespace zelk::app
