// A profile update checked by the real core process through the UI's core link, as the
// application does it: a document the core refuses is reported in the core's own words and
// never replaces the working one.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/crypto/crypto.h"
#include "app/configcrypt/config_writer.h"
#include "app/core/native_bridge/native_bridge.h"
#include "app/core/service/core_service.h"
#include "app/profile/core_reads_testing.h"
#include "app/profile/profile_files.h"
#include "app/profile/profile_paths.h"
#include "kernel/common/testing/tree_paths.h"
#include "tests/ui/real_core.h"

namespace zelk::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::testing::RunSync;
using ui::testing::Wait;

using testing::CoreReads;

// The core's configuration check: its answer text, empty for a valid document.
ConfigValidator CoreCheck(std::shared_ptr<CoreService> core) {
  // The closure, not the coroutine frame, holds the core pointer, so the validator has to outlive
  // each task it starts.
  return [core](std::string bytes) -> ui::Task<std::string> {
    auto r = co_await core->invokeMethod(CoreMethod::validateConfigBytes, ui::Base64Encode(bytes), 10s);
    // Non-empty text means a refusal, so a failed call returns its error message and cannot pass
    // for a valid document.
    if (!r) co_return r.error().Message();
    if (!*r) co_return "no_response";
    // A string is taken out of its JSON form because dump() would turn the empty answer into two
    // quote characters, and a valid document would look refused.
    co_return (*r)->is_string() ? (*r)->get<std::string>() : (*r)->dump();
  };
}

TEST(ProfileCoreCheck, TheCoreRefusesADamagedDocumentAndTheWorkingOneStays) {
  ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
  if (!NativeBridge::instance().Initialized()) RunSync(NativeBridge::instance().initApp());
  CoreEventManager events;
  // The options hold the address of `events`, so it is declared before the core and outlives it.
  auto core = CoreService::Create(testing::RealCoreOptions(events, "profile"));
  auto started = Wait(core->start(), 20s);
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().Message() : "no result");

  // The process id keeps test processes running at once apart; remove_all clears what an earlier
  // process with the same id left.
  std::string dir = ::testing::TempDir() + "/profile_core_" + std::to_string(::getpid());
  fs::remove_all(dir);
  ProfileDocumentEnv env;
  env.profilesDir = dir;
  env.decrypt = [](std::string bytes) -> ui::Task<std::string> { co_return looksLikeYamlConfig(bytes) ? bytes : ""; };
  ProfileFiles files(std::move(env));
  Profile profile;
  profile.id = 31337;
  profile.autoUpdateDuration = 1h;
  auto check = CoreCheck(core);

  const std::string good = "mixed-port: 7890\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
  auto saved = RunSync(files.saveFile(profile, good, check));
  ASSERT_TRUE(saved && *saved) << (saved && !*saved ? saved->error().Message() : "timeout");
  std::string path = profileDiskPath(dir, profile.id);
  EXPECT_EQ(CoreReads(path), good);

  const std::string damaged = "mixed-port: 7890\nmode: rule\nrules: [unclosed\n";
  // Asked directly first, to have the core's wording to compare with the error saveFile returns.
  std::string said = RunSync(check(damaged)).value();
  ASSERT_FALSE(said.empty()) << "the core accepted a broken document";
  auto refused = RunSync(files.saveFile(profile, damaged, check));
  // The outer value rules out a timeout; the inner one must be an error.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().Message(), said);
  // The profile id is the same, so the path is that of the good save: a write made before the
  // check would show here.
  EXPECT_EQ(CoreReads(path), good);

  Wait(core->close(), 15s);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelk::app
