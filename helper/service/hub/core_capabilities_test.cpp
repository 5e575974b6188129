#include "helper/service/hub/core_capabilities.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "helper/service/hub/managed_core.h"

namespace zelk::hub {
namespace {

constexpr uint32_t kCapsOwnerUid = 54331;
constexpr uint32_t kCapsOwnerGid = 54332;

// The capability and user lines of /proc/<pid>/status.
std::map<std::string, std::string> StatusOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

uint64_t Hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

TEST(CoreCapabilities, TheMaskHoldsTheNetworkAndFileCapabilitiesOnly) {
  uint64_t m = core_capability_mask();
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE, CAP_CHOWN, CAP_DAC_OVERRIDE}) {
    EXPECT_TRUE(m & (uint64_t{1} << cap)) << cap;
  }
  for (int cap : {CAP_SYS_ADMIN, CAP_SETUID, CAP_SETGID, CAP_SYS_MODULE, CAP_SYS_PTRACE, CAP_FOWNER,
                  CAP_SETPCAP, CAP_DAC_READ_SEARCH}) {
    EXPECT_FALSE(m & (uint64_t{1} << cap)) << cap;
  }
}

// A process started the way the helper starts the core runs with the owner as its real user,
// root as its effective one, and nothing but the mask in any of its capability sets.
TEST(CoreCapabilities, ALaunchedCoreKeepsOnlyTheMask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const char* sleep_path = "/bin/sleep";
  UniqueFd file(::open(sleep_path, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.Valid());
  CoreImage image{.core_path = [] { return HelperResult<std::string>(std::string("/bin/sleep")); },
                  .own_executable = OwnExecutablePath,
                  .sha256 = ""};
  EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == kOwnerUidVar) return std::to_string(kCapsOwnerUid);
    if (std::string_view(name) == kOwnerGidVar) return std::to_string(kCapsOwnerGid);
    return std::nullopt;
  };
  CoreSupervisor supervisor(std::move(image), std::make_shared<MessageLog>(), env);
  VerifiedCore core{.path = sleep_path, .directory = "/", .file = std::move(file)};
  auto child = supervisor.Launch(core, "30");
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  auto status = StatusOf(child->Pid());
  child->Signal(SIGKILL);
  (void)child->wait_for_exit(std::chrono::seconds(5));

  const uint64_t keep = core_capability_mask();
  EXPECT_EQ(Hex(status["CapBnd"]), keep);
  EXPECT_EQ(Hex(status["CapEff"]), keep);
  EXPECT_EQ(Hex(status["CapPrm"]), keep);
  EXPECT_EQ(Hex(status["CapInh"]), 0u);
  EXPECT_EQ(Hex(status["CapAmb"]), 0u);
  EXPECT_EQ(status["Uid"], std::to_string(kCapsOwnerUid) + "\t0\t0\t0");
  EXPECT_EQ(status["Gid"], std::to_string(kCapsOwnerGid) + "\t0\t0\t0");
}

}  // namespace
}  // namespace zelk::hub
