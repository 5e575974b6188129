/*
 * Checks the call path from payload text to reply: which payloads decode as calls, how argument
 * types are enforced, and what a faulting handler sends back. The decoding tests are mostly tables
 * of literals with the expected outcome, and the dispatch test collects sent payloads in a vector
 * in place of a real connection.
 */
#include "core/method/method_call.h"

#include <gtest/gtest.h>

#include "core/method/arguments.h"
#include "core/method/dispatch.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::core {
namespace {

TEST(DecodeMethodCall, AcceptsCallsAndRejectsWhatIsNoCall) {
  struct Case {
    const char* payload;
    bool ok;
    const char* id;
    const char* method;
    bool has_args;
  };
  // The second row has arguments present but null, so has_args is true, while the first lacks the
  // key. A null id decodes as an empty one, but a number is refused rather than converted.
  Case cases[] = {
      {R"({"id":"1","method":"getProxies"})", true, "1", "getProxies", false},
      {R"({"method":"x","arguments":null,"extra":5})", true, "", "x", true},
      {"null", true, "", "", false},
      {R"({"id":null,"method":"m"})", true, "", "m", false},
      {R"({"id":1,"method":"m"})", false, "", "", false},
      {R"({"id":"1","method":true})", false, "", "", false},
      {"[]", false, "", "", false},
      {"", false, "", "", false},
      {"{", false, "", "", false},
  };
  for (auto& c : cases) {
    auto r = DecodeMethodCall(c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
    // A rejected payload holds no call, so its remaining columns are not compared.
    if (!r) continue;
    EXPECT_EQ(r->id, c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->arguments.has_value(), c.has_args) << c.payload;
  }
}

TEST(Arguments, DecodeByJsonRules) {
  InitParams init;
  ASSERT_TRUE(DecodeInto(Json::parse(R"({"home-dir":"/h","version":3,"other":[1]})"), init));
  EXPECT_EQ(init.home_dir, "/h");
  EXPECT_EQ(init.version, 3);
  EXPECT_FALSE(DecodeInto(Json::parse(R"("text")"), init));

  // An integer argument takes integer literals only, by the JSON decoding rules.
  struct IntCase {
    const char* json;
    bool ok;
    int64_t value;
  };
  // The limits are tested on both sides: 9223372036854775807 fits int64_t and the next integer
  // does not. 18446744073709551616 is also past the unsigned 64-bit range. Literals with a
  // fraction or exponent fail even when their value is whole, as 1.0 and 2e0 show.
  const IntCase ints[] = {
      {"7", true, 7},
      {"-3", true, -3},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551616", false, 0},
      {"1.0", false, 0},
      {"2e0", false, 0},
      {"1E2", false, 0},
      {"1.5", false, 0},
      {"-0.0", false, 0},
      {"\"1\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : ints) {
    int64_t v = 0;
    auto r = DecodeInto(Json::parse(c.json), v);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) EXPECT_EQ(v, c.value) << c.json;
    // The same literal is decoded again as a struct field, so {"version":1.0} has to fail just as
    // a bare 1.0 does.
    InitParams p;
    auto field = DecodeInto(Json::parse(std::string(R"({"version":)") + c.json + "}"), p);
    EXPECT_EQ(field.has_value(), c.ok) << c.json;
  }
  // The message must quote the number as 1.0, not shortened to 1, so the reader can see why it was
  // refused.
  int64_t v = 0;
  auto bad_int = DecodeInto(Json::parse("1.0"), v);
  ASSERT_FALSE(bad_int);
  EXPECT_EQ(bad_int.error().Message(), "json: cannot unmarshal number 1.0 into value of type int");

  // Decoding over prefilled defaults is what withDefaults relies on for setup calls. The later
  // case shows that one map value of the wrong type fails the whole decode.
  SetupParams setup = defaultSetupParams();
  ASSERT_TRUE(DecodeInto(Json::parse(R"({"selected-map":{"G":"A"}})"), setup));
  EXPECT_EQ(setup.selected_map.at("G"), "A");
  EXPECT_EQ(setup.test_url, kDefaultTestURL);  // absent keys keep their defaults
  EXPECT_FALSE(DecodeInto(Json::parse(R"({"selected-map":{"G":1}})"), setup));

  bool flag = false;
  auto bad = DecodeInto(Json::parse(R"("yes")"), flag);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into value of type bool");
}

TEST(Dispatch, HandlerFaultAnswersInternalErrorOnce) {
  std::vector<std::string> sent;
  MethodTable table;
  table["boom"] = [](const MethodCall&, MethodResponse) -> netio::Task<void> {
    // The co_return after the throw makes this lambda a coroutine, so the exception belongs to its
    // task and not to a plain function call.
    throw std::runtime_error("kaput");
    co_return;
  };
  testing::RunTask([&]() -> netio::Task<void> {
    MethodCall call{"9", "boom", std::nullopt};
    MethodResponse resp("9", [&](std::string p) -> netio::Task<void> {
      sent.push_back(std::move(p));
      co_return;
    });
    // The response is passed by copy, so the success call below is refused only because both
    // copies share one claim flag.
    co_await handleMethodCall(table, call, resp);
    co_await resp.success(true);  // a second answer is swallowed
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      Json::parse(sent[0]),
      Json::parse(
          R"({"id":"9","result":null,"error":{"code":"internal_error","message":"internal panic: kaput","details":null}})"));
}

}  // namespace
}  // namespace zelk::core
