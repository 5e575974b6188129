#include "kernel/component/memory/memory.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::memory {
namespace {

namespace fs = std::filesystem;

// Sets HOST_PROC for one test and restores the previous value.
class HostProc {
 public:
  explicit HostProc(const std::string& value) {
    if (const char* old = std::getenv("HOST_PROC")) old_ = old;
    ::setenv("HOST_PROC", value.c_str(), 1);
  }
  ~HostProc() {
    if (old_) {
      ::setenv("HOST_PROC", old_->c_str(), 1);
    } else {
      ::unsetenv("HOST_PROC");
    }
  }

 private:
  std::optional<std::string> old_;
};

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("host-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "42");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(ParseStatmTest, PagesTimesPageSize) {
  auto m = ParseStatm("2000 500 300 10 0 200 0\n", 4096);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->VMS, 2000u * 4096u);
  EXPECT_EQ(m->RSS, 500u * 4096u);
}

TEST(ParseStatmTest, MalformedContents) {
  struct Case {
    const char* contents;
    const char* error;
  } cases[] = {
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"2000", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"2000\n", "strconv.ParseUint: parsing \"2000\\n\": invalid syntax"},
      {"x 500", "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"2000  500", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1 5", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"1 99999999999999999999", "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto m = ParseStatm(c.contents, 4096);
    ASSERT_FALSE(m.has_value()) << c.contents;
    EXPECT_EQ(m.error().Message(), c.error);
  }
}

TEST_F(MemoryTest, ReadsStatmUnderHostProc) {
  std::ofstream(root_ / "42" / "statm") << "2000 500 300 10 0 200 0\n";
  HostProc env(root_.string());
  auto m = GetMemoryInfo(42);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->VMS, 2000 * PageSize());
  EXPECT_EQ(m->RSS, 500 * PageSize());
}

TEST_F(MemoryTest, MissingProcessFailsWithTheReadError) {
  HostProc env(root_.string());
  auto m = GetMemoryInfo(43);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "open " + (root_ / "43" / "statm").string() + ": no such file or directory");
  EXPECT_EQ(m.error().Kind(), ErrorKind::kNotFound);
}

TEST(GetMemoryInfoTest, OwnProcess) {
  HostProc env("");  // empty means /proc
  auto m = GetMemoryInfo(static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_GT(m->RSS, 0u);
  EXPECT_GE(m->VMS, m->RSS);
  EXPECT_EQ(m->RSS % PageSize(), 0u);
  EXPECT_EQ(PageSize(), static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

TEST(MemoryInfoStatTest, Json) {
  MemoryInfoStat m{1, 2};
  nlohmann::json j = m;
  EXPECT_EQ(j.dump(), R"({"rss":1,"vms":2})");
  EXPECT_EQ(j.get<MemoryInfoStat>(), m);
  EXPECT_EQ(nlohmann::json::parse(R"({"rss":"x"})").get<MemoryInfoStat>(), MemoryInfoStat{});
}

}  // namespace
}  // namespace zelk::memory
