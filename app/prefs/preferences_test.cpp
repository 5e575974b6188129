#include "app/prefs/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/loop.h"
#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/common/print/print.h"
#include "app/prefs/testing/hung_disk.h"

namespace zelk::app {
namespace {

using ui::testing::Wait;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/prefs_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/shared_preferences.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Put(const std::string& text) { std::ofstream(path_) << text; }
  std::string dir_, path_;
};

TEST_F(PreferencesTest, MissingFileOpensEmptyAndTheFirstWriteCreatesIt) {
  Preferences p(path_);
  EXPECT_TRUE(p.isInit());
  EXPECT_EQ(p.getVersion(), 0);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(Wait(p.setVersion()), true);
  EXPECT_EQ(p.getVersion(), 1);
  EXPECT_EQ(Wait(p.setString("s", "text")), true);
  EXPECT_EQ(Wait(p.setBool("b", true)), true);
  ui::Json file = ui::Json::parse(ReadFile(path_));
  EXPECT_EQ(file, (ui::Json{{"zelkapp.version", 1}, {"zelkapp.s", "text"}, {"zelkapp.b", true}}));
  // Typed reads: a value of another type reads as none.
  EXPECT_EQ(p.getString("s"), "text");
  EXPECT_EQ(p.getInt("s"), std::nullopt);
  EXPECT_EQ(p.getBool("b"), true);
  Preferences again(path_);
  EXPECT_EQ(again.getString("s"), "text");
}

TEST_F(PreferencesTest, ForeignMembersStayInvisibleAndKept) {
  Put(R"({"other.key": 5, "zelkapp.a": "x"})");
  Preferences p(path_);
  EXPECT_EQ(p.store()->Keys(), std::vector<std::string>{"a"});
  EXPECT_EQ(p.getInt("other.key"), std::nullopt);
  EXPECT_EQ(Wait(p.clearPreferences()), true);
  EXPECT_EQ(ui::Json::parse(ReadFile(path_)), (ui::Json{{"other.key", 5}}));
}

// The file is neither deleted nor overwritten: the store stays unavailable until the user
// agrees to clear it.
TEST_F(PreferencesTest, DamagedFileIsKeptAndReported) {
  for (const std::string& damaged : {std::string(R"({"zelkapp.config": "{\"overrideDns\": tr)"),
                                     std::string("zelkapp.version=1"), ui::testing::DocumentNestedTooDeeply()}) {
    SCOPED_TRACE(damaged.substr(0, 40));
    Put(damaged);
    Preferences p(path_);
    EXPECT_FALSE(p.isInit());
    ASSERT_TRUE(p.openError());
    EXPECT_EQ(Wait(p.setString("email", "x")), false);
    EXPECT_EQ(p.getString("email"), std::nullopt);
    EXPECT_EQ(p.getVersion(), 0);
    EXPECT_TRUE(ReadFile(path_) == damaged);
    EXPECT_TRUE(p.clearDamagedFile());
    EXPECT_TRUE(p.isInit());
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

// JSON that is no object holds no preferences: the store opens empty and the file stays as it
// is until the first write replaces it.
TEST_F(PreferencesTest, AJsonListOrNumberOpensEmpty) {
  for (const char* other : {"[1, 2]", "12"}) {
    Put(other);
    Preferences p(path_);
    ASSERT_TRUE(p.isInit()) << other;
    EXPECT_TRUE(p.store()->Keys().empty());
    EXPECT_EQ(ReadFile(path_), other);
    EXPECT_EQ(Wait(p.setVersion()), true);
    EXPECT_EQ(ui::Json::parse(ReadFile(path_)), (ui::Json{{"zelkapp.version", 1}}));
  }
}

TEST_F(PreferencesTest, AFailedWriteKeepsTheValueInMemoryAndTheOldFile) {
  if (::geteuid() == 0) {
    // Root writes into read-only directories; make the target a directory instead.
    Preferences p(dir_ + "/sub");
    std::filesystem::create_directories(dir_ + "/sub");
    EXPECT_EQ(Wait(p.setString("k", "v")), false);
    EXPECT_EQ(p.getString("k"), "v");
    return;
  }
  Put(R"({"zelkapp.k": "old"})");
  Preferences p(path_);
  ::chmod(dir_.c_str(), 0500);
  EXPECT_EQ(Wait(p.setString("k", "new")), false);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(p.getString("k"), "new");
  EXPECT_EQ(ReadFile(path_), R"({"zelkapp.k": "old"})");
}

TEST_F(PreferencesTest, WritesReachTheFileInCallOrder) {
  Preferences p(path_);
  std::vector<ui::Future<bool>> writes;
  for (int i = 0; i < 50; ++i) writes.push_back(p.setInt("n", i));
  for (auto& w : writes) EXPECT_EQ(Wait(w), true);
  EXPECT_EQ(ui::Json::parse(ReadFile(path_))["zelkapp.n"], 49);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

// Every worker thread held until released, so that a write queued meanwhile waits.
class HeldWorkers {
 public:
  HeldWorkers() {
    const unsigned n = ui::WorkerThreadCount();
    for (unsigned i = 0; i < n; ++i) {
      ui::RunOnWorkerThread([this] {
        std::unique_lock lock(mu_);
        ++running_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        --running_;
        cv_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == n; });
  }
  ~HeldWorkers() { Release(); }
  void Release() {
    std::unique_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned running_ = 0;
  bool released_ = false;
};

// The preferences ended right after a change, as their owner drops them (a test removing its
// directory) or as the application's exit writes them before it ends the process without
// destructors: the change is whole in the file, and the write still queued touches nothing
// after that: no temporary left, no older state put back.
TEST_F(PreferencesTest, EndedRightAfterAChangeTheFileIsWholeAndNothingWritesLater) {
  const std::string big(1 << 16, 'x');
  const struct {
    const char* end;
    std::function<void(std::unique_ptr<Preferences>&)> run;
  } ends[] = {
      {"dropped", [](std::unique_ptr<Preferences>& p) { p.reset(); }},
      {"written before the process ends", [](std::unique_ptr<Preferences>& p) { EXPECT_TRUE(p->writePending()); }},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.end);
    Put(R"({"zelkapp.k": "old"})");
    std::optional<ui::Future<bool>> first, last;
    std::unique_ptr<Preferences> p;
    {
      HeldWorkers held;
      p = std::make_unique<Preferences>(path_);
      first = p->setString("k", "first");
      last = p->setString("k", big);
      end.run(p);
      EXPECT_TRUE(ui::Json::parse(ReadFile(path_)) == (ui::Json{{"zelkapp.k", big}})) << "written at the end";
    }
    EXPECT_EQ(Wait(*first), true) << "an older state than the file's is done";
    EXPECT_EQ(Wait(*last), true);
    EXPECT_TRUE(ui::Json::parse(ReadFile(path_)) == (ui::Json{{"zelkapp.k", big}})) << "not put back by a late write";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary file";
    if (p) {
      // Still open: a later change is written as ever, and nothing is left to write.
      EXPECT_EQ(Wait(p->setString("k", "after")), true);
      EXPECT_EQ(p->getString("k"), "after");
      EXPECT_TRUE(p->writePending());
      EXPECT_TRUE(ui::Json::parse(ReadFile(path_)) == (ui::Json{{"zelkapp.k", "after"}}));
    }
  }
}

// The end of the process on a disk that hangs during a write: the last change's write waits
// only its bound and reports it unwritten, so that the exit goes on; once the disk comes back
// the write still goes through, the last state in the file and no temporary left.
TEST_F(PreferencesTest, AnEndWhileTheDiskHangsWaitsOnlyItsBound) {
  Put(R"({"zelkapp.k": "old"})");
  auto p = std::make_unique<Preferences>(path_);
  testing::HungDisk::Get().Hold(dir_);
  auto first = p->setString("k", "first");
  ASSERT_TRUE(testing::HungDisk::Get().WaitForAFlushHeld()) << "the write running hangs in the disk";
  (void)p->setString("k", "last");
  auto ended = std::async(std::launch::async, [&] { return p->writePending(std::chrono::milliseconds(300)); });
  const bool returned = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  testing::HungDisk::Get().LetGo();
  ASSERT_TRUE(returned) << "the end waited for the hung disk";
  EXPECT_FALSE(ended.get()) << "not written in time";
  EXPECT_EQ(Wait(first), true);
  // The end's own write, on its thread, follows the one it waited for.
  const ui::Json last{{"zelkapp.k", "last"}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ui::Json::parse(ReadFile(path_), nullptr, false) != last && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ui::Json::parse(ReadFile(path_), nullptr, false) == last) << ReadFile(path_);
  p.reset();
  EXPECT_TRUE(ui::Json::parse(ReadFile(path_)) == (ui::Json{{"zelkapp.k", "last"}}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "no temporary file";
}

TEST_F(PreferencesTest, ConfigMapsAndTheirWarnings) {
  Preferences p(path_);
  std::vector<std::string> warnings;
  auto old = ui::commonPrint().SetSink([&](ui::PrintLevel l, const std::string& t) {
    if (l == ui::PrintLevel::warning) warnings.push_back(t);
  });
  EXPECT_EQ(p.getConfigMap(), std::nullopt);
  EXPECT_TRUE(warnings.empty());
  Config c;
  c.overrideDns = true;
  EXPECT_EQ(Wait(p.saveConfig(c)), true);
  auto map = p.getConfigMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(Config::realFromJson(&*map).value(), c);
  Wait(p.setString("config", "[1]"));
  EXPECT_EQ(p.getConfigMap(), std::nullopt);
  Wait(p.setString("vorta_config", "{bad"));
  EXPECT_EQ(p.getVortaConfigMap(), std::nullopt);
  ui::commonPrint().SetSink(old);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("getConfigMap error ", 0), 0u);
  EXPECT_EQ(warnings[1].rfind("getVortaConfigMap error ", 0), 0u);
  EXPECT_EQ(Wait(p.clearVortaConfig()), true);
  EXPECT_EQ(p.getString("vorta_config"), std::nullopt);
}

TEST(PreferencesPath, FollowsTheDataHome) {
  std::string home = ::testing::TempDir() + "/prefs_home";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(Preferences::SharedPreferencesPath(), home + "/.local/share/com.zelk.cloud/shared_preferences.json");
  ::setenv("XDG_DATA_HOME", "/x", 1);
  EXPECT_EQ(Preferences::DataDir(), "/x/com.zelk.cloud");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zelk::app
