#include "kernel/component/firewall/firewall.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kernel/common/cmd/cmd.h"
#include "kernel/common/testing/netns.h"
#include "kernel/component/dialer/settings.h"

namespace zelk::firewall {
namespace {

// Output of a command that must succeed; empty when it fails.
std::string FwOut(const std::vector<std::string>& argv) {
  auto r = cmd::Exec(argv);
  return r ? *r : std::string();
}

size_t FwCount(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string PolicyRules() { return FwOut({"ip", "-f", "inet", "rule", "show"}); }
std::string Table720() { return FwOut({"ip", "-f", "inet", "route", "show", "table", "720"}); }
std::string NftTable() { return FwOut({"nft", "list", "table", "ip", "pardus_tproxy"}); }
std::string IptSave() { return FwOut({"iptables-save"}); }

// The network namespace of the calling thread.
ino_t NamespaceOfThisThread() {
  struct stat st {};
  return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

// The one the test process started in. Namespaces belong to threads: a case that moved this
// thread into another would leave the process split, its older threads (the blocking pool's)
// on the host and every later test of the binary on this thread in the case's namespace.
const ino_t kStartNamespace = NamespaceOfThisThread();

enum class FwBackend { kNft, kIptables };

// Every case runs in a network namespace of its own, in the test binary started again for it,
// so nothing reaches the host's firewall and this process stays where it started.
class FirewallTest : public ::testing::TestWithParam<FwBackend> {
 protected:
  void SetUp() override {
    if (GetParam() == FwBackend::kIptables) ::setenv("DISABLE_NFTABLES", "1", 1);
    dialer::GlobalRoutingMark = 2158;
  }
  void TearDown() override {
    ::unsetenv("DISABLE_NFTABLES");
    dialer::GlobalRoutingMark = 0;
    EXPECT_EQ(NamespaceOfThisThread(), kStartNamespace) << "the test process left its network namespace";
  }
  // Runs the case and its clean-up in the namespace; the case's failed checks fail the test.
  void InOwnNamespace(void (FirewallTest::*body)()) {
    // A veth pair gives the non-loopback case a link that is up (dummy links need a module
    // that is not always there).
    auto r = zelk::testing::RunInNetns(
        {"ip link set lo up", "ip link add zk0 type veth peer name zk1", "ip link set zk0 up", "ip link set zk1 up"},
        [&](const zelk::testing::Runner&) {
          (this->*body)();
          CleanupTProxyIPTables();
          return HasFailure() ? std::string("the checks above failed") : std::string();
        },
        {});
    if (r.skipped) GTEST_SKIP() << r.error;
    EXPECT_EQ(r.error, "");
  }
  bool Nft() const { return GetParam() == FwBackend::kNft; }
  std::string Rules() const { return Nft() ? NftTable() : IptSave(); }

 public:
  // The cases, each run by InOwnNamespace.
  void LoopbackWithDnsRedirect();
  void InterfaceWithoutDnsRedirect();
  void ASetLeftByAKilledProcess();
  void InterfaceNamesThatCouldReshapeACommand();
};

void ExpectNothingLeft() {
  EXPECT_EQ(PolicyRules().find("0x2d0"), std::string::npos) << PolicyRules();
  EXPECT_EQ(Table720(), "");
  EXPECT_EQ(FwOut({"nft", "list", "ruleset"}).find("pardus"), std::string::npos);
  EXPECT_EQ(IptSave().find("pardus"), std::string::npos) << IptSave();
}

void FirewallTest::LoopbackWithDnsRedirect() {
  ASSERT_TRUE(SetTProxyIPTables("lo", {"1.2.3.0/24", "not-a-cidr", "2001:db8::/32"}, 7893, true, 1053));
  EXPECT_EQ(FwCount(PolicyRules(), "fwmark 0x2d0 lookup 720"), 1u) << PolicyRules();
  EXPECT_NE(Table720().find("local default dev lo"), std::string::npos) << Table720();

  const std::string rules = Rules();
  const std::string kTProxy = Nft() ? "tproxy to :7893" : "--on-port 7893";
  const std::string kOwnMark = Nft() ? "meta mark 0x0000086e return" : "--mark 0x86e -j RETURN";
  const std::string kDns = Nft() ? "redirect to :1053" : "--to-ports 1053";
  for (const auto& want : {kTProxy, kOwnMark, kDns})
    EXPECT_NE(rules.find(want), std::string::npos) << want << "\n" << rules;
  // The bypass list comes before the fixed ranges; what does not parse or is not IPv4 is left out.
  ASSERT_NE(rules.find("1.2.3.0/24"), std::string::npos) << rules;
  EXPECT_LT(rules.find("1.2.3.0/24"), rules.find("10.0.0.0/8"));
  EXPECT_EQ(rules.find("2001:db8"), std::string::npos);
  // Loopback: nothing is forwarded or masqueraded.
  for (const char* absent : {"FORWARD -", "hook forward", "MASQUERADE", "masquerade"}) {
    EXPECT_EQ(rules.find(absent), std::string::npos) << absent << "\n" << rules;
  }

  CleanupTProxyIPTables();
  ExpectNothingLeft();
  EXPECT_EQ(dialer::GlobalRoutingMark.load(), 0);
}

void FirewallTest::InterfaceWithoutDnsRedirect() {
  ASSERT_TRUE(SetTProxyIPTables("zk0", {}, 7893, false, 0));
  EXPECT_EQ(FwOut({"sysctl", "-n", "net.ipv4.ip_forward"}), "1\n");
  EXPECT_NE(Table720().find("local default dev zk0"), std::string::npos) << Table720();
  const std::string rules = Rules();
  const std::vector<std::string> want =
      Nft() ? std::vector<std::string>{"oifname \"zk0\" ct state established,related accept",
                                       "iifname \"zk0\" oifname != \"zk0\" accept", "masquerade"}
            : std::vector<std::string>{"-A FORWARD -o zk0 -m conntrack --ctstate RELATED,ESTABLISHED",
                                       "-A FORWARD -i zk0 ! -o zk0", "-A POSTROUTING -o zk0", "-A OUTPUT -o zk0"};
  for (const auto& w : want) EXPECT_NE(rules.find(w), std::string::npos) << w << "\n" << rules;
  for (const char* absent : {"dport 53", "pardus_dns_output", "dns_output", "1053"}) {
    EXPECT_EQ(rules.find(absent), std::string::npos) << absent << "\n" << rules;
  }
  CleanupTProxyIPTables();
  ExpectNothingLeft();
}

void FirewallTest::ASetLeftByAKilledProcess() {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Installs and dies without cleaning up.
    _exit(SetTProxyIPTables("lo", {}, 7000, true, 1053) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_NE(Rules().find(Nft() ? ":7000" : "--on-port 7000"), std::string::npos);

  // This process installed nothing: its clean-up leaves the foreign set alone.
  CleanupTProxyIPTables();
  EXPECT_EQ(FwCount(PolicyRules(), "fwmark 0x2d0"), 1u);

  ASSERT_TRUE(SetTProxyIPTables("lo", {}, 7893, true, 1053));
  EXPECT_EQ(FwCount(PolicyRules(), "fwmark 0x2d0"), 1u) << PolicyRules();
  const std::string rules = Rules();
  EXPECT_EQ(rules.find("7000"), std::string::npos) << rules;
  if (!Nft()) {
    EXPECT_EQ(FwCount(rules, "--comment pardus_tproxy -j pardus_prerouting"), 1u) << rules;
    EXPECT_EQ(FwCount(rules, "-j pardus_dns_output"), 2u) << rules;
  }
  CleanupTProxyIPTables();
  ExpectNothingLeft();
}

void FirewallTest::InterfaceNamesThatCouldReshapeACommand() {
  auto empty = SetTProxyIPTables("", {}, 7893, false, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the 'interface-name' can not be empty");
  for (const char* name : {"-o", "lo lo", "lo;true", "a\"b", "0123456789abcdef", "..", "a/b", "lo\n"}) {
    auto r = SetTProxyIPTables(name, {}, 7893, false, 0);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().Message().find("is not a valid interface name"), std::string::npos) << r.error().Message();
  }
  ExpectNothingLeft();
}

TEST_P(FirewallTest, LoopbackWithDnsRedirectInstallsAndRemovesEverything) {
  InOwnNamespace(&FirewallTest::LoopbackWithDnsRedirect);
}
TEST_P(FirewallTest, InterfaceWithoutDnsRedirectForwardsAndMasquerades) {
  InOwnNamespace(&FirewallTest::InterfaceWithoutDnsRedirect);
}
TEST_P(FirewallTest, ASetLeftByAKilledProcessIsReplacedAtTheNextStart) {
  InOwnNamespace(&FirewallTest::ASetLeftByAKilledProcess);
}
TEST_P(FirewallTest, InterfaceNamesThatCouldReshapeACommandAreRefused) {
  InOwnNamespace(&FirewallTest::InterfaceNamesThatCouldReshapeACommand);
}

INSTANTIATE_TEST_SUITE_P(Backends, FirewallTest, ::testing::Values(FwBackend::kNft, FwBackend::kIptables),
                         [](const auto& info) { return info.param == FwBackend::kNft ? "Nft" : "Iptables"; });

}  // namespace
}  // namespace zelk::firewall
