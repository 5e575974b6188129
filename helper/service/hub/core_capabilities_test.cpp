#include "helper/service/hub/core_capabilities.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/wait.h>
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

// Starts the program the way the helper starts the core, with the one argument.
HelperResult<ChildProcess> LaunchLikeTheCore(const std::string& path, const std::string& arg) {
  posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return HelperFail("cannot open " + path);
  CoreImage image{.core_path = [path] { return HelperResult<std::string>(path); },
                  .own_executable = OwnExecutablePath,
                  .sha256 = ""};
  EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == kOwnerUidVar) return std::to_string(kCapsOwnerUid);
    if (std::string_view(name) == kOwnerGidVar) return std::to_string(kCapsOwnerGid);
    return std::nullopt;
  };
  CoreSupervisor supervisor(std::move(image), std::make_shared<MessageLog>(), env);
  VerifiedCore core{.path = path, .directory = "/", .file = std::move(file)};
  return supervisor.Launch(core, arg);
}

TEST(CoreCapabilities, TheMaskHoldsTheNetworkFileAndProcessLookupCapabilitiesOnly) {
  uint64_t m = core_capability_mask();
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE, CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_SYS_PTRACE}) {
    EXPECT_TRUE(m & (uint64_t{1} << cap)) << cap;
  }
  for (int cap :
       {CAP_SYS_ADMIN, CAP_SETUID, CAP_SETGID, CAP_SYS_MODULE, CAP_FOWNER, CAP_SETPCAP, CAP_DAC_READ_SEARCH}) {
    EXPECT_FALSE(m & (uint64_t{1} << cap)) << cap;
  }
}

// A process started the way the helper starts the core runs with the owner as its real user,
// root as its effective one, and nothing but the mask in any of its capability sets.
TEST(CoreCapabilities, ALaunchedCoreKeepsOnlyTheMask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto child = LaunchLikeTheCore("/bin/sleep", "30");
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

// Process rules: the core, started as the helper starts it, reads what the descriptors of a
// process of another user point to (its owner's programs are one while root is its effective
// user): readlink of /proc/<pid>/fd/<n>, which the kernel checks as a ptrace access.
TEST(CoreCapabilities, ALaunchedCoreReadsTheDescriptorsOfAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // Until the switch is done the process is still root's.
  for (int i = 0; i < 200 && StatusOf(other)["Uid"].rfind("65534", 0) != 0; ++i) ::usleep(5000);
  ASSERT_EQ(StatusOf(other)["Uid"].substr(0, 5), "65534");

  auto child = LaunchLikeTheCore("/usr/bin/readlink", "/proc/" + std::to_string(other) + "/fd/0");
  auto exited = child ? child->wait_for_exit(std::chrono::seconds(10)) : HelperResult<bool>(false);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  ASSERT_TRUE(exited.has_value() && *exited);
  ASSERT_TRUE(child->ExitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*child->ExitStatus()) && WEXITSTATUS(*child->ExitStatus()) == 0)
      << "the descriptor could not be read: status " << *child->ExitStatus();
}

}  // namespace
}  // namespace zelk::hub
