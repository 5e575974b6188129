// The typed calls over a scripted core link: what a missing, null or odd reply becomes.
#include "app/core/controller/core_controller.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/profile/profile_paths.h"

namespace zelk::app {
namespace {

// Answers each method with its scripted reply (none when absent) and records the calls.
struct ScriptedCoreHandler : CoreHandlerInterface {
  // A method left out and one mapped to std::nullopt both give no reply; a stored Json(nullptr) is
  // different, a reply that is present but null.
  std::map<CoreMethod, std::optional<Json>> replies;
  std::vector<std::tuple<CoreMethod, Json, std::optional<ui::Duration>>> calls;
  ui::Future<ui::Result<std::optional<Json>>> invokeMethod(CoreMethod method, Json arguments,
                                                           std::optional<ui::Duration> timeout) override {
    // Recorded before the reply is chosen, so calls.back() is the latest call even when nothing
    // was scripted for it.
    calls.emplace_back(method, arguments, timeout);
    ui::Completer<ui::Result<std::optional<Json>>> c;
    auto it = replies.find(method);
    // The future is completed before it is returned, so the tests never wait on a real core.
    c.Complete(it == replies.end() ? std::optional<Json>{} : it->second);
    return c.future();
  }
};

// Runs a task to its end and hands back its result; the five-second limit turns a hang into a test
// failure.
template <class T>
T Finished(ui::Task<T> task) {
  auto v = ui::testing::RunSync(std::move(task), std::chrono::seconds(5));
  EXPECT_TRUE(v.has_value());
  return std::move(*v);
}

TEST(CoreHandler, MissingRepliesBecomeDefaultsOrNoResponse) {
  ScriptedCoreHandler h;
  // A null reply must act like a missing one, so startListener is expected to give false instead
  // of a type error.
  h.replies[CoreMethod::startListener] = Json(nullptr);
  h.replies[CoreMethod::getConnections] = Json{{"connections", nullptr}};
  // The trailing 1 is not an object and has to be skipped, which is why one provider is expected
  // below.
  h.replies[CoreMethod::getExternalProviders] = Json::parse(
      R"([{"name":"p","type":"Proxy","vehicle-type":"HTTP","count":1,"update-at":"2026-01-01T00:00:00Z"},1])");

  // Nothing is scripted for setupConfig, so the text call has to fail with "no_response".
  auto setup = Finished(h.setupConfig({}));
  ASSERT_FALSE(setup);
  auto* e = setup.error().As<CoreMethodException>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "no_response");
  EXPECT_EQ(e->message, "Core did not answer setupConfig");
  // Element 2 of a recorded call is its time limit and element 1 its argument.
  EXPECT_EQ(std::get<2>(h.calls.back()), std::optional<ui::Duration>(CoreHandlerInterface::kSetupTimeout));

  auto delay = Finished(h.asyncTestDelay("http://t/", "a"));
  ASSERT_TRUE(delay);
  // The call succeeds but carries no delay, in contrast to setupConfig above with the same missing
  // reply.
  EXPECT_FALSE(delay->has_value());
  EXPECT_EQ(std::get<1>(h.calls.back()), (Json{{"proxy-name", "a"}, {"timeout", 8000}, {"test-url", "http://t/"}}));
  EXPECT_EQ(std::get<2>(h.calls.back()), std::optional<ui::Duration>(CoreHandlerInterface::kDelayTimeout));

  // No traffic reply is scripted either; the default record stands in for it.
  EXPECT_EQ(Finished(h.getTraffic(true)).value(), Traffic{});
  EXPECT_EQ(Finished(h.startListener()).value(), false);
  EXPECT_TRUE(Finished(h.getConnections()).value().empty());
  auto providers = Finished(h.getExternalProviders());
  ASSERT_TRUE(providers) << providers.error().Text();
  EXPECT_EQ(providers->size(), 1u);

  h.replies[CoreMethod::getIsInit] = Json("yes");
  EXPECT_FALSE(Finished(h.isInit()));  // a reply of the wrong type fails
}

TEST(CoreController, ConfigRepliesAreCheckedAndInitCopiesOnlyMissingGeoData) {
  namespace fs = std::filesystem;
  // The process id keeps runs in parallel apart, and the removal clears what an earlier run with
  // the same id may have left.
  const std::string home = ::testing::TempDir() + "/controller_unit_" + std::to_string(::getpid());
  fs::remove_all(home);
  fs::create_directories(home + "/profiles");
  fs::create_directories(home + "-assets/data");
  for (const char* name : CoreController::kGeoDatabases) std::ofstream(home + "-assets/data/" + name) << "asset";
  // One of the four databases exists beforehand with different text, so an overwrite would show as
  // "asset".
  std::ofstream(home + "/GEOIP.dat") << "own";
  auto handler = std::make_shared<ScriptedCoreHandler>();
  // The null service is acceptable because a handler is given and the test calls none of the life
  // cycle methods, which would dereference it.
  CoreController controller(nullptr, {home, home + "-assets"}, handler);

  handler->replies[CoreMethod::initVorta] = Json(true);
  EXPECT_TRUE(Finished(controller.init(3)).value());
  // Checks that the core is told the same home directory the files were prepared in, along with
  // the version passed to init.
  EXPECT_EQ(std::get<1>(handler->calls.back()), (Json{{"home-dir", home}, {"version", 3}}));
  std::ifstream own(home + "/GEOIP.dat"), copied(home + "/GEOSITE.dat");
  std::string ownText, copiedText;
  own >> ownText;
  copied >> copiedText;
  // The existing file kept its text, while the missing one was filled from the assets.
  EXPECT_EQ(ownText, "own");
  EXPECT_EQ(copiedText, "asset");

  // No file exists for profile 5 yet, so the call stops before it reaches the handler.
  EXPECT_EQ(Finished(controller.getConfig(5)).error().Message(), "Profile file not found");
  // Only the file's existence matters: the scripted handler never reads it, so the content need
  // not be a real configuration.
  std::ofstream(profileDiskPath(home + "/profiles", 5)) << "x";
  // Each case fails one check later than the one before, and the last passes all of them. An empty
  // error string marks the case that must succeed: its "proxies" is empty, but one provider is
  // enough.
  struct Case {
    std::optional<Json> reply;
    std::string error;
  } cases[] = {
      {std::nullopt, "Core returned an empty config result"},
      {Json::object(), "getConfig returned empty config"},
      {Json{{"proxies", Json::array()}}, "getConfig has no proxies"},
      {Json::parse(R"({"rule":["MATCH,DIRECT"],"proxies":[],"proxy-providers":{"p":{}}})"), ""},
  };
  for (const auto& c : cases) {
    handler->replies[CoreMethod::getConfig] = c.reply;
    auto config = Finished(controller.getConfig(5));
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().Text();
      // The list must have moved, not been copied: the old key is gone and "rules" holds its
      // content.
      EXPECT_FALSE(config->contains("rule"));
      EXPECT_EQ((*config)["rules"], Json::array({"MATCH,DIRECT"}));
    } else {
      ASSERT_FALSE(config);
      // The missing reply yields a CoreMethodException, while the other cases yield plain state
      // errors, so the message is read from whichever type is present.
      auto* failure = config.error().As<CoreMethodException>();
      EXPECT_EQ(failure ? failure->message : config.error().Message(), c.error);
    }
  }
  fs::remove_all(home);
  fs::remove_all(home + "-assets");
}

}  // namespace
}  // namespace zelk::app
