// The parts of the start sequence that need no running core: verification, the address check
// and the exit wait. Starting and stopping real cores is tested in tests/helper.
#include "helper/service/hub/managed_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "helper/service/hub/sha256.h"

namespace zelk::hub {
namespace {

// Both IDs are non-zero, since 0 is refused as an owner, and they differ so that a mix-up of user
// and group would show.
constexpr uint32_t kOwnerUid = 54321;
constexpr uint32_t kOwnerGid = 54322;
// sha256("hello")
constexpr const char* kHelloDigest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Answers only the two owner variables, so these tests depend on nothing set in the real
// environment.
EnvLookup OwnerEnv() {
  return [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == kOwnerUidVar) return std::to_string(kOwnerUid);
    if (std::string_view(name) == kOwnerGidVar) return std::to_string(kOwnerGid);
    return std::nullopt;
  };
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/helper-hub-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The chmod is a separate step because a mode given at creation is cut down by the umask, which
// usually strips the group write bit that the 0775 case relies on.
void WriteFile(const std::string& path, std::string_view contents, mode_t mode) {
  // The unnamed stream is destroyed at the end of this statement, so the contents are flushed and
  // the file closed before its mode changes.
  std::ofstream(path) << contents;
  ::chmod(path.c_str(), mode);
}

// A listening Unix socket at path, owned by uid.
void MakeSocket(const std::string& path, uid_t uid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // bind creates the socket file, and that file stays after the descriptor is closed, so the
  // address check still finds something to examine.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
}

// The supervisor holds a mutex and can be neither copied nor moved. Returning it works only as an
// unnamed object built directly in the caller's variable; a named local would not compile.
CoreSupervisor MakeSupervisor(std::string core, std::string digest) {
  CoreImage image{.core_path = [core]() -> HelperResult<std::string> { return core; },
                  .own_executable = OwnExecutablePath,
                  .sha256 = std::move(digest)};
  return CoreSupervisor(std::move(image), std::make_shared<MessageLog>(), OwnerEnv());
}

TEST(Sha256, HashesTheWholeFileIncrementally) {
  TempDir dir;
  WriteFile(dir / "hello", "hello", 0644);
  int fd = ::open((dir / "hello").c_str(), O_RDONLY);
  EXPECT_EQ(Sha256OfFile(fd).value(), kHelloDigest);
  ::close(fd);

  // Larger than one read.
  std::string big(3 * kHashReadSize + 17, 'x');
  // The extra 17 bytes make the size no multiple of kHashReadSize, so the file cannot end exactly
  // on a block boundary.
  WriteFile(dir / "big", big, 0644);
  fd = ::open((dir / "big").c_str(), O_RDONLY);
  auto digest = Sha256OfFile(fd);
  ::close(fd);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_NE(*digest, kHelloDigest);
}

TEST(Paths, ParentDirectory) {
  EXPECT_EQ(ParentDirectory("/usr/lib/zelk/NimbraHelperService"), "/usr/lib/zelk");
  // A file directly under the root keeps "/" as its directory instead of an empty text, while "/"
  // itself and a bare name have none.
  EXPECT_EQ(ParentDirectory("/NimbraHelperService"), "/");
  EXPECT_EQ(ParentDirectory("/"), std::nullopt);
  EXPECT_EQ(ParentDirectory("ZelkCloudCore"), std::nullopt);
  auto core = core_path();
  ASSERT_TRUE(core.has_value());
  EXPECT_EQ(*core, *ParentDirectory(*OwnExecutablePath()) + "/ZelkCloudCore");
}

// Root is needed because the files a test creates belong to its effective user, and Verify accepts
// only files owned by root.
TEST(Verify, AcceptsTheMatchingRootOwnedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  WriteFile(dir / "ZelkCloudCore", "hello", 0755);
  auto s = MakeSupervisor(dir / "ZelkCloudCore", kHelloDigest);
  auto v = s.Verify();
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->path, dir / "ZelkCloudCore");
  EXPECT_EQ(v->directory, dir.Path());
  // The result carries an open descriptor, which is what lets a later launch use the very file
  // that was hashed.
  EXPECT_TRUE(v->file.Valid());
}

// Every case departs from the accepted setup in one respect, so the expected message shows which
// check refused it. The digest comparison is exact: the right digest in upper case is a mismatch,
// as is an empty one.
TEST(Verify, Refusals) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  WriteFile(dir / "core", "hello", 0755);
  WriteFile(dir / "writable", "hello", 0775);
  WriteFile(dir / "foreign", "hello", 0755);
  ASSERT_EQ(::chown((dir / "foreign").c_str(), kOwnerUid, kOwnerGid), 0);
  const std::string kUnsafe = "Core executable must be owned by root and not writable by group or others";
  struct Case {
    std::string core, digest, message;
  } cases[] = {
      {dir / "core", std::string(64, '0'), "Core executable SHA256 mismatch"},
      {dir / "core", "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824",
       "Core executable SHA256 mismatch"},
      {dir / "core", "", "Core executable SHA256 mismatch"},
      {dir / "missing", kHelloDigest, "No such file or directory (os error 2)"},
      {dir / "writable", kHelloDigest, kUnsafe},
      {dir / "foreign", kHelloDigest, kUnsafe},
      {dir.Path(), kHelloDigest, kUnsafe},  // a directory is not an executable
      {"ZelkCloudCore", kHelloDigest, "Core executable has no parent directory"},
  };
  for (const Case& c : cases) {
    // The temporary supervisor is gone after this statement; the result is held by value and stays
    // usable.
    auto v = MakeSupervisor(c.core, c.digest).Verify();
    ASSERT_FALSE(v.has_value()) << c.core;
    EXPECT_EQ(v.error().Message(), c.message) << c.core;
  }
}

// Only the socket owned by the configured user passes. The others fail by owner, by file type, or
// by being a link.
TEST(CheckAddress, OnlyASocketOfTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  MakeSocket(dir / "owner.sock", kOwnerUid);
  MakeSocket(dir / "root.sock", 0);
  WriteFile(dir / "file", "x", 0644);
  ASSERT_EQ(::chown((dir / "file").c_str(), kOwnerUid, kOwnerGid), 0);
  ASSERT_EQ(::symlink((dir / "owner.sock").c_str(), (dir / "link").c_str()), 0);
  // lchown changes the link itself. With both link and target belonging to the owner, a refusal
  // can come only from the path being a link, so the check must not follow it.
  ASSERT_EQ(::lchown((dir / "link").c_str(), kOwnerUid, kOwnerGid), 0);

  // No file named "core" exists here; the address check works without the executable.
  auto s = MakeSupervisor(dir / "core", kHelloDigest);
  EXPECT_TRUE(s.CheckAddress(dir / "owner.sock").has_value());
  const std::string kRefused = "Core address is not a socket owned by the Helper owner";
  for (std::string path : {dir / "root.sock", dir / "file", dir.Path(), dir / "link"}) {
    auto r = s.CheckAddress(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Message(), kRefused) << path;
  }
  auto missing = s.CheckAddress(dir / "missing.sock");
  ASSERT_FALSE(missing.has_value());
  // A path that does not exist keeps its system error, 2 (ENOENT), instead of the general refusal
  // text.
  EXPECT_EQ(missing.error().OsError(), 2);

  // Uses the same image and a socket that was accepted above, so the absent owner variables are
  // the only difference.
  CoreSupervisor no_owner(s.Image(), std::make_shared<MessageLog>(),
                          [](const char*) -> std::optional<std::string> { return std::nullopt; });
  auto r = no_owner.CheckAddress(dir / "owner.sock");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "ZELKCLOUD_HELPER_OWNER_UID is not set");
}

TEST(ChildProcess, WaitForExitPollsAndReaps) {
  pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (pid == 0) ::_exit(3);
  // An empty descriptor stands for a kernel that gave none, so waiting and signalling must work
  // from the pid alone.
  ChildProcess child(pid, posix::UniqueFd());
  auto exited = child.wait_for_exit(std::chrono::milliseconds(2000));
  ASSERT_TRUE(exited.has_value());
  EXPECT_TRUE(*exited);
  ASSERT_TRUE(child.ExitStatus().has_value());
  // The stored status is the raw wait status, not the exit code, so it has to be decoded with
  // WEXITSTATUS.
  EXPECT_EQ(WEXITSTATUS(*child.ExitStatus()), 3);
  // Reaped: the pid is never signalled again.
  EXPECT_FALSE(child.Signal(SIGTERM));

  // This child sleeps until a signal arrives, which makes both timeouts below run out.
  pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ChildProcess running(pid, posix::UniqueFd());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(running.wait_for_exit(std::chrono::milliseconds(0)), false);  // polled once
  EXPECT_EQ(running.wait_for_exit(std::chrono::milliseconds(100)), false);
  // The clock started before both waits, so the 100 ms wait alone must account for this minimum.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_TRUE(running.Signal(SIGKILL));
  // The final wait also reaps the killed child, so no zombie is left behind.
  EXPECT_EQ(running.wait_for_exit(std::chrono::milliseconds(2000)), true);
}

TEST(MessageLog, KeepsTheLastHundredLines) {
  MessageLog log;
  for (int i = 0; i < 105; ++i) log.log_message("line " + std::to_string(i));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 5");
  EXPECT_EQ(lines.back(), "line 104");
}

}  // namespace
}  // namespace zelk::hub
