// The keeper process that takes a rule back after we die lives as long as the rule: it must
// hold none of our descriptors, or a client connection it inherited would stay open with it.
#include "kernel/transport/hysteria/faketcp/drop_rule.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/common/testing/netns.h"

namespace zelk::hysteria::faketcp {
namespace {

namespace fs = std::filesystem;

// The pid of our child whose command line names the keeper, or -1.
pid_t KeeperOf(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("faketcp-rule-keeper") != std::string::npos) return pid_t(std::stoi(name));
  }
  return -1;
}

TEST(FakeTcpDropRule, TheKeeperHoldsNoneOfOurDescriptors) {
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up"},
      [](const zelk::testing::Runner&) -> std::string {
        // Like an accepted socket: open without close-on-exec.
        const int inherited = ::open("/dev/null", O_RDONLY);
        auto hold = HoldDropRule(ClientDropRule(boost::asio::ip::make_address("127.0.0.1"), 9));
        std::string err;
        const pid_t keeper = KeeperOf(::getpid());
        if (keeper < 0) {
          err = "no keeper started";
        } else {
          for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(keeper) + "/fd")) {
            const int n = std::stoi(fd.path().filename().string());
            if (n > 2) err += "the keeper holds descriptor " + std::to_string(n) + "; ";
          }
        }
        hold.reset();
        ::close(inherited);
        return err;
      },
      {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::hysteria::faketcp
