/*
 * Checks EvaluateScript against the real runner program, which the fixture names through the
 * environment. The cases cover what main may return, the error texts of scripts that fail, the
 * time limit and a large configuration. The last test goes through NativeBridge::evaluateScript,
 * which refuses to run anything before initApp.
 */
#include "app/core/native_bridge/script_engine.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/core/native_bridge/native_bridge.h"
#include "kernel/common/testing/tree_paths.h"

namespace zelk::app {
namespace {

class ScriptEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ZELKCLOUD_SCRIPT_RUNNER", ::zelk::testing::ProgramPath("ZelkScriptRunner").c_str(), 1);
  }
};

TEST_F(ScriptEngine, MainRewritesTheConfiguration) {
  auto out = EvaluateScript(
      "function main(config) { config.mode = 'global'; config.n = config.proxies.length; return config; }",
      R"({"proxies": [1, 2], "mode": "rule"})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(ui::Json::parse(*out), (ui::Json{{"proxies", {1, 2}}, {"mode", "global"}, {"n", 2}}));
  EXPECT_EQ(EvaluateScript("function main(c) { return [1, 'x']; }", "{}").value(), R"([1,"x"])");
  // A main that returns nothing is no error: its undefined result comes back as the JSON text
  // null.
  EXPECT_EQ(EvaluateScript("function main(c) {}", "{}").value(), "null");
  // The text a new script starts with declares main with const, outside the global object.
  EXPECT_EQ(EvaluateScript("const main = (config) => {\n  config.mode = 'rule';\n  return config;\n}", "{}").value(),
            R"({"mode":"rule"})");
  EXPECT_EQ(EvaluateScript("let main = function (c) { return 7; };", "{}").value(), "7");
}

TEST_F(ScriptEngine, FailuresCarryTheScriptsError) {
  // The expected errors are prefixes. Where the rest is the script engine's own wording, only
  // "script error: " is compared.
  struct Case {
    const char *script, *config, *error;
  } cases[] = {
      {"var x = 1;", "{}", "the script defines no main function"},
      {"const main = 3;", "{}", "the script defines no main function"},
      {"function main(c) {", "{}", "script error: "},
      {"function main(c) { throw new Error('boom'); }", "{}", "script error: boom (line 1)"},
      {"function main(c) { return c.missing.field; }", "{}", "script error: "},
  };
  for (const auto& c : cases) {
    auto out = EvaluateScript(c.script, c.config);
    ASSERT_FALSE(out) << c.script;
    EXPECT_TRUE(out.error().Message().starts_with(c.error)) << out.error().Message();
  }
}

TEST_F(ScriptEngine, AScriptThatNeverEndsIsStoppedAtTheLimit) {
  auto start = std::chrono::steady_clock::now();
  auto out = EvaluateScript("function main(c) { for (;;) {} }", "{}", std::chrono::milliseconds(2000));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().IsTimeout());
  EXPECT_EQ(out.error().Message(), "script did not finish within 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A large configuration passes both ways.
  ui::Json big = {{"rules", ui::Json::array()}};
  // The rules come to about 600 KB of JSON, far more than a pipe holds by default, so input and
  // output have to be moved in turns for the echo to get through.
  for (int i = 0; i < 20000; ++i) big["rules"].push_back("DOMAIN,host" + std::to_string(i) + ".test,DIRECT");
  auto echoed = EvaluateScript("function main(c) { return c; }", big.dump());
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(ui::Json::parse(*echoed), big);
}

TEST_F(ScriptEngine, TheBridgeRunsScriptsOnAWorker) {
  NativeBridge bridge;
  auto early = ui::testing::RunSync(bridge.evaluateScript("function main(c) { return c; }", "{}"));
  ASSERT_TRUE(early && !*early);  // before initApp
  ASSERT_TRUE(ui::testing::RunSync(bridge.initApp()));
  auto out = ui::testing::RunSync(bridge.evaluateScript("function main(c) { c.a = 1; return c; }", "{}"));
  // There are two layers to unwrap: the outer one says that the task completed, the inner one is
  // the script's own result. The early call above completes too, but with an error inside.
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, R"({"a":1})");
}

}  // namespace
}  // namespace zelk::app
