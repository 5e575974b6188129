/*
 * Exercises the installer helpers against real resources: a local HTTP server, files under the
 * test temp directory, and child processes found through PATH. The link and file-name tables need
 * none of these. The download tests run a transfer on the run loop and then look at what it left
 * in the updates directory, while the launch tests observe started programs through the files
 * those write. Both fixtures put the process id in their directory's name and wipe it before and
 * after a test, so test processes running side by side do not share files.
 */
#include "app/update/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/http/test_server.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using testing::TestHttpServer;
using ui::testing::RunLoopUntil;
using ui::testing::RunSync;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which lets a test
// poll with this before the file exists.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A direct link is https and names an installer in its path or in a file parameter. Case and
// surrounding blanks do not matter, an empty filename gives way to file, and a parameter called
// other does not count.
TEST(Installer, DirectLinksAndFileNames) {
  struct Direct {
    const char* link;
    bool direct;
  } direct[] = {
      {"https://h/dl/Zelk.AppImage", true},
      {" https://h/a/b.DEB ", true},
      {"https://h/page?file=setup.deb", true},
      {"https://h/page?filename=&file=x.rpm", true},
      {"https://h/page?other=x.deb", false},
      {"http://h/dl/Zelk.AppImage", false},
      {"ftp://h/dl/setup.deb", false},
      {"https://h/download", false},
      {"not a link", false},
  };
  for (const auto& c : direct) EXPECT_EQ(isDirectInstallerUrl(c.link), c.direct) << c.link;

  // The blank in the version becomes an underscore. The rows below expect this same value wherever
  // the link yields no usable name.
  const std::string fallback = installerFallbackName("2.1.0 beta");
  EXPECT_EQ(fallback, "Zelk云_2.1.0_beta.AppImage");
  // A name from the query is cut to its last segment, so a/b/setup.deb gives setup.deb. A name of
  // .. is passed over for the next candidate: other.rpm from file when there is one, else x.bin
  // from the path.
  struct Name {
    const char* link;
    std::string name;
  } names[] = {
      {"https://h/dl/Zelk.AppImage", "Zelk.AppImage"},
      {"https://h/x?filename=a/b/setup.deb", "setup.deb"},
      {"https://h/x.bin?filename=..&file=other.rpm", "other.rpm"},
      {"https://h/dir/x.bin?filename=..", "x.bin"},
      {"https://h/", fallback},
      {"https://h", fallback},
      {"https://h/releases/latest/", "latest"},
      {"https://h/Zelk%E4%BA%91.AppImage", "Zelk云.AppImage"},
      {"https://h/a%2F..%2Fb", fallback},  // an encoded separator never makes a path
      {"https://h/..%2F..%2Fetc", fallback},
      {"::::", fallback},
  };
  for (const auto& c : names) EXPECT_EQ(installerFileNameFromUrl(c.link, fallback), c.name) << c.link;
}

class InstallerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/installer_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    // Only named here, not created: a test that does not create it depends on the download to do
    // so.
    options_.updatesDir = dir_ + "/updates";
    options_.userAgent = "browser-agent";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Picks the reply by the start of the request head. The blank after each path makes the match
  // exact, so /file2 would not get the reply for /file. A path without a branch, such as /stall,
  // gets no reply.
  static std::optional<std::string> Serve(const std::string& head) {
    if (head.starts_with("GET /file ")) return TestHttpServer::Reply(200, "installer-bytes");
    // Written by hand to leave out Content-Length: the body then ends where the connection closes,
    // and the client cannot know the size beforehand.
    if (head.starts_with("GET /unsized ")) return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno-length");
    if (head.starts_with("GET /missing ")) return TestHttpServer::Reply(404, "gone");
    if (head.starts_with("GET /to-http "))
      return TestHttpServer::Reply(302, "", "Location: http://127.0.0.1:1/file\r\n");
    return std::nullopt;  // stalls
  }

  // The result next to the progress reports in the order they came, so that a test can look at the
  // last one.
  struct Outcome {
    ui::Result<std::string> path;
    std::vector<std::pair<int64_t, int64_t>> progress;
  };
  // Runs one download to its end. RunSync wraps the task's own result in an outer one: if the
  // outer one fails, path keeps the "unfinished" error it began with, so the caller still sees a
  // failure.
  Outcome Download(const std::string& url, std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>()) {
    Outcome o{ui::Fail(ui::Error::State("unfinished")), {}};
    auto r = RunSync(downloadInstallerFile(
        token, [&](int64_t got, int64_t total) { o.progress.emplace_back(got, total); }, "Zelk.AppImage", url,
        options_));
    if (r) o.path = std::move(*r);
    return o;
  }
  // The download writes under the target's name with .part added, so this file must be gone once
  // it has ended, whatever the outcome.
  bool NothingPartial() const { return !fs::exists(options_.updatesDir + "/Zelk.AppImage.part"); }

  std::string dir_;
  InstallerDownload options_;
};

TEST_F(InstallerDownloadTest, StreamsIntoTheUpdatesDirectoryAndReplacesAnOlderFile) {
  TestHttpServer server(Serve);
  fs::create_directories(options_.updatesDir);
  // The content differs from the served body, so the text check below passes only if this file was
  // replaced.
  std::ofstream(options_.updatesDir + "/Zelk.AppImage") << "older";
  auto sized = Download(server.url("/file"));
  ASSERT_TRUE(sized.path) << sized.path.error().Text();
  EXPECT_EQ(*sized.path, options_.updatesDir + "/Zelk.AppImage");
  EXPECT_EQ(FileText(*sized.path), "installer-bytes");
  EXPECT_TRUE(NothingPartial());
  ASSERT_FALSE(sized.progress.empty());
  // The body has 15 bytes, so the last report must have the received count equal to the total.
  EXPECT_EQ(sized.progress.back(), std::make_pair(int64_t(15), int64_t(15)));
  EXPECT_NE(server.heads()[0].find("User-Agent: browser-agent\r\n"), std::string::npos);

  // Same target again: the 15 bytes of the first download must give way to these 9.
  auto unsized = Download(server.url("/unsized"));
  ASSERT_TRUE(unsized.path);
  EXPECT_EQ(FileText(*unsized.path), "no-length");
  ASSERT_FALSE(unsized.progress.empty());
  EXPECT_EQ(unsized.progress.back(), std::make_pair(int64_t(9), int64_t(0)));  // no size: total 0
}

TEST_F(InstallerDownloadTest, FailuresLeaveNoPartialFile) {
  TestHttpServer server(Serve);
  auto missing = Download(server.url("/missing"));
  ASSERT_FALSE(missing.path);
  EXPECT_TRUE(NothingPartial());
  EXPECT_FALSE(fs::exists(options_.updatesDir + "/Zelk.AppImage"));

  auto downgraded = Download(server.url("/to-http"));  // redirects go to https addresses only
  ASSERT_FALSE(downgraded.path);
  EXPECT_TRUE(NothingPartial());

  // A digest of the right length that is not the body's. The same address downloads well
  // elsewhere, so it is the comparison that must fail, and it must do so before the file gets its
  // final name.
  options_.sha256 = std::string(64, '0');
  auto tampered = Download(server.url("/file"));
  ASSERT_FALSE(tampered.path);
  EXPECT_EQ(tampered.path.error().Message(), "the downloaded installer does not match its published SHA-256");
  EXPECT_TRUE(NothingPartial());
  EXPECT_FALSE(fs::exists(options_.updatesDir + "/Zelk.AppImage"));
  // sha256sum of "installer-bytes", in capitals: the comparison ignores case.
  options_.sha256 = "204676736CEA68D6411DA9D3AA3FAB0A5E70B023BA30CD560CFA9C8E7250F4DF";
  auto verified = Download(server.url("/file"));
  ASSERT_TRUE(verified.path) << verified.path.error().Text();
  EXPECT_EQ(FileText(*verified.path), "installer-bytes");
}

TEST_F(InstallerDownloadTest, ACancelledDownloadEndsAndLeavesNothing) {
  TestHttpServer server(Serve);
  auto token = std::make_shared<CancelToken>();
  // Started without waiting for it, because the test has to act while the transfer is still open.
  // The progress callback may be null.
  auto done = ui::Start(downloadInstallerFile(token, nullptr, "Zelk.AppImage", server.url("/stall"), options_));
  // The server never answers /stall, so the partial file appears before any reply does. Waiting
  // for it makes sure that the cancel has something to remove.
  ASSERT_TRUE(RunLoopUntil([&] { return fs::exists(options_.updatesDir + "/Zelk.AppImage.part"); }));
  token->cancel();
  ASSERT_TRUE(RunLoopUntil([&] { return done.IsDone(); }));
  // The task still completes, and the cancel arrives as an error of its own kind, which tells it
  // from a failed transfer.
  ASSERT_FALSE(done.Value());
  ASSERT_TRUE(done.Value().error().As<HttpException>());
  EXPECT_EQ(done.Value().error().As<HttpException>()->kind(), HttpException::Kind::cancel);
  EXPECT_TRUE(NothingPartial());
}

// A fake xdg-open on PATH records its argument; the AppImage is a script that leaves a mark.
class InstallerLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/installer_launch_" + std::to_string(::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/bin");
    // getenv gives null for an unset variable, and a std::string cannot be built from null. The
    // fake's directory then goes in front of the old value, so the fake is found first and the
    // usual tools after it.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise search a
  // directory that is gone.
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // Replaces the script of an earlier call, so one test can change the exit status midway. The
  // arguments are appended to one file and so add up in call order.
  void FakeXdgOpen(int status) {
    std::string script = dir_ + "/bin/xdg-open";
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> " << dir_ << "/opened\necho 'no handler' >&2\nexit " << status
                          << "\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string dir_, old_path_;
};

TEST_F(InstallerLaunchTest, AnAppImageStartsDetachedAndOtherFilesGoToTheDesktop) {
  const std::string image = dir_ + "/Zelk.AppImage";
  // Written without execute permission, as a plain file is, so the launch has to deal with that
  // before the mark can appear.
  std::ofstream(image) << "#!/bin/sh\necho started > " << dir_ << "/mark\n";
  auto launched = RunSync(launchDownloadedInstaller(image));
  ASSERT_TRUE(launched && *launched) << (launched && !*launched ? launched->error().Text() : "");
  // The launch does not wait for the script to finish, so the mark may come later than the result.
  ASSERT_TRUE(RunLoopUntil([&] { return FileText(dir_ + "/mark") == "started\n"; }));

  const std::string deb = dir_ + "/setup.deb";
  std::ofstream(deb) << "deb";
  FakeXdgOpen(0);
  auto handed = RunSync(launchDownloadedInstaller(deb));
  ASSERT_TRUE(handed && *handed);
  auto folder = RunSync(openInstallerContainingFolder(deb));
  ASSERT_TRUE(folder && *folder);
  // One line for each call, in order: the file itself, then the directory that holds it.
  EXPECT_EQ(FileText(dir_ + "/opened"), deb + "\n" + dir_ + "\n");

  FakeXdgOpen(3);
  auto refused = RunSync(launchDownloadedInstaller(deb));
  ASSERT_TRUE(refused && !*refused);
  // The nonzero status makes the launch fail, and the message carries what the command wrote to
  // stderr, line end included.
  EXPECT_EQ(refused->error().Message(), "xdg-open failed: no handler\n");
  auto ignored = RunSync(openInstallerContainingFolder(deb));  // its status does not count
  EXPECT_TRUE(ignored && *ignored);

  fs::remove(deb);
  // Both functions have the same signature, so one loop covers them. Each must report the missing
  // file itself, with its path.
  for (auto* op : {&launchDownloadedInstaller, &openInstallerContainingFolder}) {
    auto gone = RunSync((*op)(deb));
    ASSERT_TRUE(gone && !*gone);
    EXPECT_EQ(gone->error().Message(), "installer file not found: " + deb);
  }
}

}  // namespace
}  // namespace zelk::app
