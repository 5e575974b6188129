/*
 * Runs real programs, some from the system and some written on the spot as small shell scripts,
 * and compares their captured output or error text exactly. The splitting rules are checked first
 * as a plain table, because the one-line form depends on them to build its argument vector. The
 * remaining tests share a fixture that gives each one an empty directory, and they cover output
 * order, argument passing, failures, standard input, descriptors and the awaitable forms.
 */
#include "kernel/common/cmd/cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kernel/common/testing/process_runtime.h"

namespace zelk::cmd {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using testing::RunOnProcessRuntime;

// "a | b" has three words, so the pipe rule applies, but joining the single word after the first
// two changes nothing. An empty line gives one empty word, not an empty list.
TEST(SplitArgsTest, Words) {
  struct Case {
    const char* line;
    Words want;
  } cases[] = {
      {"iptables -t mangle -N X", {"iptables", "-t", "mangle", "-N", "X"}},
      {"ip rule add fwmark 1 table 100", {"ip", "rule", "add", "fwmark", "1", "table", "100"}},
      {"sh -c ip rule | grep 100", {"sh", "-c", "ip rule | grep 100"}},
      {"a  b", {"a", "", "b"}},
      {"a | b", {"a", "|", "b"}},
      {"a |", {"a", "|"}},  // two words: the pipe rule needs more
      {"ls", {"ls"}},
      {"", {""}},
      {" x", {"", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitArgs(c.line), c.want) << c.line;
}

// A throw-away directory of small shell scripts.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the name, so anything left there is removed first.
    dir_ = fs::temp_directory_path() / ("cmd-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run; Linux can refuse to execute a file that is still
    // open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  fs::path dir_;
};

TEST_F(ExecTest, CapturesOutput) {
  auto out = ExecCmd("/bin/echo hello world");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "hello world\n");

  auto found = ExecCmd("echo on the path");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(*found, "on the path\n");
}

TEST_F(ExecTest, InterleavesStdoutAndStderr) {
  // The writes alternate between the two streams, so collecting each stream separately and joining
  // them afterwards would give a different order.
  auto s = Script("both", "echo out1\necho err1 >&2\necho out2\necho err2 >&2");
  auto out = ExecCmd(s);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "out1\nerr1\nout2\nerr2\n");
}

TEST_F(ExecTest, PassesEmptyWordsAsArguments) {
  auto s = Script("args", R"(for a in "$@"; do printf '[%s]' "$a"; done)");
  // The line splits into the script path, "a", "" and "b". This relies on the temporary
  // directory's path containing no space, which would split the path too.
  auto out = ExecCmd(s + " a  b");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "[a][][b]");
  // Words are arguments, never shell syntax.
  auto literal = Exec({s, "$(echo no)", "a;b", "*"});
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, "[$(echo no)][a;b][*]");
}

TEST_F(ExecTest, ExplicitShellLineRunsThePipe) {
  auto out = ExecCmd("sh -c echo abc | tr b x");
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "axc\n");
}

TEST_F(ExecTest, FailingProgramReportsStatusAndOutput) {
  auto s = Script("bad", "printf bad\nexit 1");
  auto out = ExecCmd(s);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "exit status 1, bad");
  EXPECT_TRUE(out.error().Message().ends_with(", bad"));
  // The cause carries the bare status, so a caller can read it without cutting the output off the
  // message.
  ASSERT_NE(out.error().Cause(), nullptr);
  EXPECT_EQ(out.error().Cause()->Message(), "exit status 1");

  // The shell kills itself through $$ after echo has written, so the output from before the signal
  // must still be reported.
  auto killed = ExecCmd(Script("killed", "echo dying\nkill -9 $$"));
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().Message(), "signal: killed, dying\n");

  // With no output the separator stays, so the message ends in a comma and a space.
  auto f = ExecCmd("/bin/false");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "exit status 1, ");
}

TEST_F(ExecTest, MissingProgram) {
  auto out = ExecCmd("zelk-no-such-program --version");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "exec: \"zelk-no-such-program\": executable file not found in $PATH, ");

  // A path with a slash skips the $PATH lookup, so the failure comes from starting the program and
  // has a different text.
  const std::string absent = (dir_ / "absent").string();
  auto abs = ExecCmd(absent);
  ASSERT_FALSE(abs.has_value());
  EXPECT_EQ(abs.error().Message(), "fork/exec " + absent + ": no such file or directory, ");

  auto noexec = dir_ / "noexec";
  std::ofstream(noexec) << "#!/bin/sh\necho hi\n";
  fs::permissions(noexec, fs::perms::owner_read | fs::perms::owner_write);
  auto denied = ExecCmd(noexec.string());
  if (::geteuid() != 0) {
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().Message(), "fork/exec " + noexec.string() + ": permission denied, ");
  } else {
    ASSERT_FALSE(denied.has_value());  // even root needs an execute bit
  }
}

TEST_F(ExecTest, EmptyLineHasNoProgram) {
  // Both lines split to an empty first word, so " ls" must fail and not run ls.
  for (const char* line : {"", " ls"}) {
    auto out = ExecCmd(line);
    ASSERT_FALSE(out.has_value()) << line;
    EXPECT_EQ(out.error().Message(), "exec: no command, ");
  }
  EXPECT_FALSE(Exec({}).has_value());
}

TEST_F(ExecTest, ProgramGetsNoStdinAndNoInheritedDescriptors) {
  // Not close-on-exec, yet it must not reach the program.
  ASSERT_EQ(::dup2(STDERR_FILENO, 77), 77);
  auto s = Script("fds", "cat; ls /proc/self/fd");
  auto out = ExecCmd(s);
  ::close(77);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // cat read /dev/null and returned at once; ls lists its own descriptors.
  EXPECT_NE(out->find("0\n1\n2\n"), std::string::npos) << *out;
  EXPECT_EQ(out->find("77"), std::string::npos) << *out;
}

TEST_F(ExecTest, InputIsTheProgramsStandardInput) {
  // Larger than a pipe's buffer: a child that reads only at the end must not block the parent.
  std::string input(200000, 'x');
  // The leading newline ends the long run of x, leaving "end" as the whole last line.
  input += "\nend\n";
  auto out = ExecWithInput({"tail", "-n", "1"}, input);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "end\n");
  auto none = ExecWithInput({"wc", "-c"}, "");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(*none, "0\n");
}

TEST_F(ExecTest, AsyncRunsOnTheBlockingPool) {
  auto out = RunOnProcessRuntime<Result<std::string>>(
      []() -> boost::asio::awaitable<Result<std::string>> { co_return co_await ExecCmdAsync("/bin/echo async"); });
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "async\n");
  const Words argv = {"/bin/sh", "-c", "echo no >&2; exit 3"};
  // The lambda refers to argv in this frame, which stays valid because the call returns only with
  // the finished result. The script is a single word here and is not split at its spaces.
  auto bad = RunOnProcessRuntime<Result<std::string>>(
      [&]() -> boost::asio::awaitable<Result<std::string>> { co_return co_await ExecAsync(argv); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "exit status 3, no\n");
}

}  // namespace
}  // namespace zelk::cmd
