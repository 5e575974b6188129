/*
 * Checks the planning and execution of an install and uninstall first against fakes, then against
 * the real system calls in a temporary directory. The fake probe starts out describing a machine
 * where planning succeeds, and each test changes the fields it is about; the fake actions keep a
 * log whose order and length show which steps ran. The host tests replace systemctl with a small
 * shell script, so real processes and files are used without touching the machine's services.
 */
#include "helper/service/linux/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zelk::helper_linux {
namespace {

using hub::HelperError;
using hub::HelperFail;
using hub::HelperResult;

constexpr const char* kExe = "/usr/zelkcloud/NimbraHelperService";
constexpr const char* kDir = "/usr/zelkcloud";
// Spelled out instead of taken from kUnitPath, so that a change to that constant shows up as a
// failing test.
constexpr const char* kUnit = "/etc/systemd/system/zelkcloud-helper.service";

// Left as it is, this probe leads to a plan for user 1000 and group 1000 with no unit installed.
class FakeProbe : public InstallProbe {
 public:
  // Resetting this makes ExecutablePath fail with ENOENT.
  std::optional<std::string> exe = kExe;
  // Holds the executable and each directory above it, because plan_install inspects the whole
  // chain. The modes carry the file type as st_mode does: 0100000 for a regular file, 040000 for a
  // directory. A path that is not in the map fails with EACCES.
  std::map<std::string, FileStatus> stats = {
      {kExe, {0, 0100755}}, {kDir, {0, 040755}}, {"/usr", {0, 040755}}, {"/", {0, 040755}}};
  std::map<std::string, std::string> env = {{"PKEXEC_UID", "1000"}};
  // The first member is a raw wait status, so 0 is a normal exit with code 0. nullopt stands for a
  // command that could not be started.
  std::optional<CommandOutput> id = CommandOutput{0, "1000\n", ""};
  std::optional<std::string> unit;  // the existing unit file
  // Takes precedence over `unit`: the read fails whatever that holds.
  bool unit_unreadable = false;
  // Commands in the order they were asked for. An empty list shows that planning stopped before it
  // ran `id`.
  std::vector<Argv> ran;

  HelperResult<std::string> ExecutablePath() override {
    if (!exe) return HelperFail(HelperError::FromErrno(ENOENT));
    return *exe;
  }
  HelperResult<FileStatus> Stat(const std::string& path) override {
    auto it = stats.find(path);
    if (it == stats.end()) return HelperFail(HelperError::FromErrno(EACCES));
    return it->second;
  }
  std::optional<std::string> GetEnv(const char* name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  HelperResult<CommandOutput> RunCaptured(const Argv& argv) override {
    ran.push_back(argv);
    if (!id) return HelperFail(HelperError::FromErrno(ENOENT));
    return *id;
  }
  HelperResult<std::optional<std::string>> ReadFile(const std::string& path) override {
    // Catches a plan that reads some other file than the default unit.
    EXPECT_EQ(path, kUnit);
    if (unit_unreadable) return HelperFail("stream did not contain valid UTF-8");
    return unit;
  }
};

// Records every change in order; a step can be made to fail.
class FakeActions : public SystemActions {
 public:
  std::vector<std::string> log;
  // Must equal a whole log entry, for example "systemctl enable zelkcloud-helper".
  std::string fail;  // the log entry that fails
  bool unit_exists = true;

  HelperResult<void> Step(std::string entry) {
    // Logged before it can fail, so the log's length includes the failing step.
    log.push_back(entry);
    if (entry == fail) return HelperFail(HelperError::FromErrno(EROFS));
    return {};
  }
  HelperResult<void> WriteFile(const std::string& path, std::string_view contents) override {
    // Kept apart from the log, which records the path alone.
    written = std::string(contents);
    return Step("write " + path);
  }
  HelperResult<void> Chmod(const std::string& path, mode_t mode) override {
    std::ostringstream s;
    // Octal output makes mode 0644 appear as "chmod 644" in the log.
    s << "chmod " << std::oct << mode << " " << path;
    return Step(s.str());
  }
  HelperResult<void> RunSystemctl(const Argv& args) override {
    std::string e = "systemctl";
    for (auto& a : args) e += " " + a;
    return Step(e);
  }
  void RunSystemctlQuietly(const Argv& args) override {
    // The prefix tells a quiet call from a checked one. It bypasses Step because this method has
    // no result through which a failure could be reported.
    std::string e = "quiet systemctl";
    for (auto& a : args) e += " " + a;
    log.push_back(e);
  }
  HelperResult<bool> RemoveFile(const std::string& path) override {
    auto r = Step("remove " + path);
    if (!r) return HelperFail(std::move(r.error()));
    return unit_exists;
  }
  std::string written;
};

// Compares the complete text. The user and group IDs differ here, so swapping them in the template
// would be noticed.
TEST(UnitText, NineteenLines) {
  EXPECT_EQ(unit_text(kExe, 1000, 1001),
            "[Unit]\n"
            "Description=Nimbra Helper starts the Nimbra Core with the privileges TUN mode needs.\n"
            "After=network-online.target nftables.service iptables.service\n"
            "StartLimitIntervalSec=60\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/usr/zelkcloud/NimbraHelperService\"\n"
            "Group=1001\n"
            "Environment=ZELKCLOUD_HELPER_OWNER_UID=1000\n"
            "Environment=ZELKCLOUD_HELPER_OWNER_GID=1001\n"
            "RuntimeDirectory=zelkcloud\n"
            "RuntimeDirectoryMode=0755\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

// Covers a space, a quote, a backslash, a percent sign and a byte that is not UTF-8. The last one
// comes out as EF BF BD, the UTF-8 form of U+FFFD.
TEST(UnitText, QuotesAndEscapesTheExecutablePath) {
  struct Case {
    std::string path, quoted;
  } cases[] = {
      {"/opt/My Apps/helper", "\"/opt/My Apps/helper\""},
      {"/opt/a\"b", "\"/opt/a\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\b\""},
      {"/opt/100%/h", "\"/opt/100%%/h\""},
      {"/opt/\xff/h", "\"/opt/\xEF\xBF\xBD/h\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteExecPath(c.path), c.quoted) << c.path;
}

TEST(PlanInstall, WritesTheUnitThenReloadsEnablesRestarts) {
  FakeProbe probe;
  probe.env["SUDO_UID"] = "2000";  // PKEXEC_UID wins
  auto plan = plan_install(probe);
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(plan->unit.path, kUnit);
  EXPECT_EQ(plan->unit.mode, 0644u);
  EXPECT_EQ(plan->unit.contents, unit_text(kExe, 1000, 1000));
  // Compared as a whole vector, since the order of the commands matters as much as their content.
  EXPECT_EQ(plan->systemctl,
            (std::vector<Argv>{{"daemon-reload"}, {"enable", "zelkcloud-helper"}, {"restart", "zelkcloud-helper"}}));
  EXPECT_EQ(probe.ran, (std::vector<Argv>{{"id", "-g", "1000"}}));

  FakeActions actions;
  ASSERT_TRUE(execute_install(*plan, actions).has_value());
  // The same plan is now carried out: the write and the chmod come before the three systemctl
  // commands.
  EXPECT_EQ(actions.log, (std::vector<std::string>{std::string("write ") + kUnit, std::string("chmod 644 ") + kUnit,
                                                   "systemctl daemon-reload", "systemctl enable zelkcloud-helper",
                                                   "systemctl restart zelkcloud-helper"}));
  EXPECT_EQ(actions.written, plan->unit.contents);
}

// An undecodable PKEXEC_UID falls through to SUDO_UID, but "0" does not: it is readable, so it is
// the value used, and it is refused even though SUDO_UID holds a good one.
TEST(PlanInstall, OwnerComesFromPkexecThenSudo) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string id_arg;  // the uid asked of `id`, or "" when planning fails
    std::string message, cause;
  } cases[] = {
      {{{"SUDO_UID", "1001"}}, "1001", "", ""},
      {{{"PKEXEC_UID", "\xff"}, {"SUDO_UID", "1001"}}, "1001", "", ""},
      {{}, "", "neither PKEXEC_UID nor SUDO_UID is set; run the installer through pkexec", ""},
      {{{"PKEXEC_UID", "0"}, {"SUDO_UID", "1001"}}, "", "the invoking user ID is not usable", "expected a non-root ID"},
      {{{"PKEXEC_UID", "x"}}, "", "the invoking user ID is not usable", "expected an unsigned ID"},
  };
  for (const Case& c : cases) {
    FakeProbe probe;
    probe.env = c.env;
    auto plan = plan_install(probe);
    if (!c.id_arg.empty()) {
      ASSERT_TRUE(plan.has_value()) << plan.error().Message();
      ASSERT_EQ(probe.ran.size(), 1u);
      // The command is {"id", "-g", uid}, so index 2 is the user that was chosen.
      EXPECT_EQ(probe.ran[0][2], c.id_arg);
      continue;
    }
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_NE(plan.error().Cause(), nullptr);
      EXPECT_EQ(plan.error().Cause()->Message(), c.cause);
    }
    // With no usable user there is nobody to ask about, so `id` must not have run.
    EXPECT_TRUE(probe.ran.empty());
  }
}

// Each case spoils one link of the chain, by its owner or by a write bit, and leaves the rest
// good. The message has to name that very path. For "/" with 041777 the sticky bit does not help.
TEST(PlanInstall, RefusesAnUnpackedBundle) {
  const std::string suffix =
      " must be owned by root and not writable by group or others to run as a service; install "
      "the package instead of running an unpacked bundle";
  struct Case {
    std::string path;
    FileStatus status;
  } cases[] = {
      {kExe, {1000, 0100755}}, {kExe, {0, 0100775}},     {kDir, {1000, 040755}},
      {kDir, {0, 040777}},     {"/usr", {1000, 040755}},  // an ancestor the user could rename
      {"/", {0, 041777}},
  };
  for (const Case& c : cases) {
    FakeProbe probe;
    probe.stats[c.path] = c.status;
    auto plan = plan_install(probe);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Message(), c.path + suffix);
    // The path check comes before the user lookup, so a refused bundle runs no command.
    EXPECT_TRUE(probe.ran.empty());
  }
  FakeProbe unreadable;
  // With the entry gone the fake's Stat fails, which must be reported as a failed inspection and
  // not as bad ownership.
  unreadable.stats.erase(kDir);
  auto plan = plan_install(unreadable);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(), std::string("inspect ") + kDir);

  FakeProbe lost;
  lost.exe.reset();
  EXPECT_EQ(plan_install(lost).error().Message(), "resolve helper executable path");
  FakeProbe top;
  // The root directory has no parent, so planning ends before any path is inspected.
  top.exe = "/";
  EXPECT_EQ(plan_install(top).error().Message(), "helper executable has no parent directory");
}

// The statuses are in waitpid's Linux encoding: 1 << 8 is 256, an exit with code 1, and a plain 9
// is death by signal 9. The order of the checks shows too: a failed status is reported before the
// output is looked at. Cases with an empty cause leave the cause unchecked.
TEST(PlanInstall, GroupFromId) {
  struct Case {
    std::optional<CommandOutput> id;
    std::string message, cause;
  } cases[] = {
      {std::nullopt, "query the invoking user", "No such file or directory (os error 2)"},
      {CommandOutput{1 << 8, "", "id: '1000': no such user\n"}, "id -g 1000 failed with exit status 1", ""},
      {CommandOutput{9, "", ""}, "id -g 1000 failed with signal 9", ""},
      {CommandOutput{0, "\xff\n", ""}, "id returned invalid UTF-8", ""},
      {CommandOutput{0, " \n", ""}, "id -g 1000 returned nothing", ""},
      {CommandOutput{0, "0\n", ""}, "the invoking group is not usable", "expected a non-root ID"},
  };
  for (const Case& c : cases) {
    FakeProbe probe;
    probe.id = c.id;
    auto plan = plan_install(probe);
    ASSERT_FALSE(plan.has_value()) << c.message;
    EXPECT_EQ(plan.error().Message(), c.message);
    if (!c.cause.empty()) {
      ASSERT_NE(plan.error().Cause(), nullptr);
      EXPECT_EQ(plan.error().Cause()->Message(), c.cause);
    }
  }
  FakeProbe spaced;
  // Spaces and the line feed around the number are trimmed, so the unit gets group 1005.
  spaced.id = CommandOutput{0, "  1005 \n", ""};
  EXPECT_EQ(plan_install(spaced)->unit.contents, unit_text(kExe, 1000, 1005));
}

// The CRLF case also has spaces and a plus sign around the ID, and must still read as 1000. Owner
// 0 blocks although planning would refuse 0 as a new owner. An indented line does not count, since
// the prefix must start the line.
TEST(EnsureUnitIsFree, OnlyAnotherOwnerBlocks) {
  const std::string other =
      "the Helper is already installed for UID 1000; run `NimbraHelperService uninstall` as that "
      "user first";
  struct Case {
    std::optional<std::string> unit;
    uint32_t caller;
    std::string error;  // "" = free
  } cases[] = {
      {std::nullopt, 1001, ""},
      {unit_text(kExe, 1000, 1000), 1000, ""},
      {unit_text(kExe, 1000, 1000), 1001, other},
      {"[Service]\r\nEnvironment=ZELKCLOUD_HELPER_OWNER_UID= +1000 \r\n", 1001, other},
      {"Environment=ZELKCLOUD_HELPER_OWNER_UID=0\n", 1001,
       "the Helper is already installed for UID 0; run `NimbraHelperService uninstall` as that "
       "user first"},
      {"Environment=ZELKCLOUD_HELPER_OWNER_UID=abc\nEnvironment=ZELKCLOUD_HELPER_OWNER_UID=1000\n", 1001,
       ""},  // only the first owner line counts
      {"[Service]\nGroup=1000\n", 1001, ""},
      {" Environment=ZELKCLOUD_HELPER_OWNER_UID=1000\n", 1001, ""},
  };
  for (const Case& c : cases) {
    FakeProbe probe;
    probe.unit = c.unit;
    auto r = ensure_unit_is_free_for(c.caller, probe);
    if (c.error.empty()) {
      // Prints the unit text of the failing case, or "(none)" when there was no file.
      EXPECT_TRUE(r.has_value()) << c.unit.value_or("(none)");
    } else {
      ASSERT_FALSE(r.has_value()) << c.unit.value_or("(none)");
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // A unit that cannot be read is an error even for the user who might own it, since the owner is
  // unknown.
  FakeProbe unreadable;
  unreadable.unit_unreadable = true;
  EXPECT_EQ(ensure_unit_is_free_for(1000, unreadable).error().Message(), std::string("read ") + kUnit);

  // Refused by the installed owner: nothing is planned, so nothing changes.
  FakeProbe taken;
  // The fake `id` still answers 1000 for the group, which passes; the refusal comes from the unit
  // check that follows.
  taken.env = {{"PKEXEC_UID", "1001"}};
  taken.unit = unit_text(kExe, 1000, 1000);
  EXPECT_EQ(plan_install(taken).error().Message(),
            "the Helper is already installed for UID 1000; run `NimbraHelperService uninstall` "
            "as that user first");
}

// The step counts include the failing one. enable is fourth, after the write, the chmod and
// daemon-reload, so a count of 4 shows that restart was not tried. Its message is the bare OS
// error, because execute_install returns systemctl errors without adding context.
TEST(ExecuteInstall, StopsAtTheFirstFailure) {
  FakeProbe probe;
  auto plan = plan_install(probe);
  ASSERT_TRUE(plan.has_value());
  struct Case {
    std::string fail, message;
    size_t steps;
  } cases[] = {
      {std::string("write ") + kUnit, std::string("write ") + kUnit, 1},
      {std::string("chmod 644 ") + kUnit, std::string("secure ") + kUnit, 2},
      {"systemctl enable zelkcloud-helper", "Read-only file system (os error 30)", 4},
  };
  for (const Case& c : cases) {
    FakeActions actions;
    actions.fail = c.fail;
    auto r = execute_install(*plan, actions);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(actions.log.size(), c.steps);
  }
}

TEST(Uninstall, DisablesRemovesReloads) {
  UninstallPlan plan = plan_uninstall();
  EXPECT_EQ(plan.disable, (Argv{"disable", "--now", "zelkcloud-helper"}));
  EXPECT_EQ(plan.unit_path, kUnit);
  EXPECT_EQ(plan.reload, (Argv{"daemon-reload"}));

  FakeActions installed;
  ASSERT_TRUE(execute_uninstall(plan, installed).has_value());
  EXPECT_EQ(installed.log, (std::vector<std::string>{"quiet systemctl disable --now zelkcloud-helper",
                                                     std::string("remove ") + kUnit, "systemctl daemon-reload"}));

  FakeActions absent;
  absent.unit_exists = false;
  ASSERT_TRUE(execute_uninstall(plan, absent).has_value());
  // The two entries are the quiet disable and the attempted removal.
  EXPECT_EQ(absent.log.size(), 2u);  // no reload

  FakeActions stuck;
  // Unlike a missing file, a removal that fails is an error for the caller.
  stuck.fail = std::string("remove ") + kUnit;
  EXPECT_EQ(execute_uninstall(plan, stuck).error().Message(), std::string("remove ") + kUnit);
}

// ---- the host side, in a temporary directory ----

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/helper-install-XXXXXX";
    // mkdtemp replaces the X's inside tmpl, which is why it is a writable array, and creates the
    // directory with mode 0700; the chmod then opens it to 0755.
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
  }
  // Removes whatever the test left behind, the script and its call record included.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// A systemctl stand-in that records its arguments and fails on "restart".
std::string FakeSystemctl(const std::string& dir) {
  std::string path = dir + "/systemctl";
  // Each call appends its arguments as one line to dir/calls; a first argument of "restart" exits
  // with 3, others with 0. The temporary stream closes at the end of the statement, so the script
  // is complete on disk before it is made executable and run.
  std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << dir << "/calls\n"
                      << "[ \"$1\" = restart ] && exit 3\nexit 0\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HostTest, ExecutesAPlan) {
  std::string unit = dir_ + "/zelkcloud-helper.service";
  // The restart fails in the script, so the "never" command behind it must not show up in the
  // record.
  InstallPlan plan{PlannedFile{unit, "[Unit]\n", 0644},
                   {{"daemon-reload"}, {"restart", "zelkcloud-helper"}, {"never"}}};
  // Longer than the new contents and given mode 0600 below, so the test would notice a missing
  // truncation or a mode that was not set.
  std::ofstream(unit) << "an older and longer unit file\n";
  ::chmod(unit.c_str(), 0600);
  HostActions actions(FakeSystemctl(dir_));
  auto r = execute_install(plan, actions);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "systemctl restart zelkcloud-helper failed with exit status 3");
  EXPECT_EQ(ReadAll(unit), "[Unit]\n");
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // 07777 keeps the permission bits and drops the file type, which st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadAll(dir_ + "/calls"), "daemon-reload\nrestart zelkcloud-helper\n");

  // The quiet disable is recorded as well: its standard output is discarded, but the script writes
  // to the calls file itself.
  ASSERT_TRUE(execute_uninstall(plan_uninstall(unit), actions).has_value());
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(ReadAll(dir_ + "/calls"),
            "daemon-reload\nrestart zelkcloud-helper\ndisable --now zelkcloud-helper\ndaemon-reload\n");
  // Nothing installed: the disable still runs, no reload follows.
  ASSERT_TRUE(execute_uninstall(plan_uninstall(unit), actions).has_value());
  EXPECT_EQ(ReadAll(dir_ + "/calls"),
            "daemon-reload\nrestart zelkcloud-helper\ndisable --now zelkcloud-helper\n"
            "daemon-reload\ndisable --now zelkcloud-helper\n");
}

TEST_F(HostTest, SystemctlThatCannotStart) {
  // The path contains a slash, so PATH is not searched and the start fails with ENOENT.
  auto r = run_systemctl({"daemon-reload"}, dir_ + "/missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "run systemctl daemon-reload");
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->OsError(), ENOENT);
  // Uninstall ignores a disable that cannot even start.
  HostActions actions(dir_ + "/missing");
  // The file does not exist either, so the uninstall ends before the daemon-reload, which would
  // have failed with this program.
  EXPECT_TRUE(execute_uninstall(plan_uninstall(dir_ + "/none.service"), actions).has_value());
}

TEST_F(HostTest, ProbeRunsIdAndReadsFiles) {
  HostProbe probe;
  // User 0 has primary group 0 on an ordinary system, so the output is known without depending on
  // who runs the test.
  auto id = probe.RunCaptured({"id", "-g", "0"});
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(WIFEXITED(id->wait_status) && WEXITSTATUS(id->wait_status) == 0);
  EXPECT_EQ(id->out, "0\n");
  auto bad = probe.RunCaptured({"id", "-g", "no-such-user-here"});
  // A command that fails still gives a result, with its message captured from standard error. The
  // missing program further down is different: it never starts, so it is an error.
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(WEXITSTATUS(bad->wait_status), 0);
  EXPECT_FALSE(bad->err.empty());
  EXPECT_FALSE(probe.RunCaptured({dir_ + "/missing"}).has_value());

  // The outer value() requires the read to succeed; the nullopt inside it then says that the file
  // does not exist.
  EXPECT_EQ(probe.ReadFile(dir_ + "/none").value(), std::nullopt);
  std::ofstream(dir_ + "/unit") << "x\n";
  EXPECT_EQ(probe.ReadFile(dir_ + "/unit").value(), "x\n");
  std::ofstream(dir_ + "/binary") << "\xff\xfe";
  EXPECT_FALSE(probe.ReadFile(dir_ + "/binary").has_value());
}

TEST_F(HostTest, GroupWritableDirectoryIsRefusedAndNothingIsWritten) {
  // Without root the file created here would not belong to UID 0, and planning would refuse the
  // executable itself before it reached the directory.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The helper "unpacked" into a directory that others may write.
  struct BundleProbe : HostProbe {
    // Just the path is replaced; Stat and the rest stay those of HostProbe, so the modes set below
    // are read from the real file system.
    std::string exe;
    HelperResult<std::string> ExecutablePath() override { return exe; }
  } probe;
  probe.exe = dir_ + "/NimbraHelperService";
  std::ofstream(probe.exe) << "helper";
  ::chmod(probe.exe.c_str(), 0755);
  ::chmod(dir_.c_str(), 0775);
  std::string unit = dir_ + "/unit.service";
  auto plan = plan_install(probe, unit);
  ASSERT_FALSE(plan.has_value());
  // The chain is checked from the executable upwards, so dir_ is named and not /tmp above it. The
  // refusal comes before the user lookup, so PKEXEC_UID need not be set.
  EXPECT_EQ(plan.error().Message(), dir_ +
                                        " must be owned by root and not writable by group or others to run as a "
                                        "service; install the package instead of running an unpacked bundle");
  EXPECT_FALSE(std::filesystem::exists(unit));
}

}  // namespace
}  // namespace zelk::helper_linux
