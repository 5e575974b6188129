/*
 * Drives the UI download end to end: a test loads an archive into a local HTTP server, runs an
 * updater pointed at it, then compares the temporary home directory with an exact list of paths.
 * Because the list is exact, leftovers and stray files fail a test as surely as missing ones. The
 * fixture shares one archive body between the test and the server's handler under a mutex, so
 * Serve has to come before the download it is meant for. Two tests at the end check the archive
 * helpers directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "kernel/component/geodata/router/test_home.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/component/updater/archive.h"
#include "kernel/component/updater/test_support.h"
#include "kernel/component/updater/updater.h"

namespace zelk::updater {
namespace {

namespace fs = std::filesystem;
using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;
using testing::Entry;
using testing::Format;
using testing::Logs;
using testing::MakeArchive;

class UIDownloadTest : public ::testing::Test {
 protected:
  // The handler ignores the request and replies with whatever archive_ holds at that moment, so a
  // later Serve changes the answer for updaters that already exist.
  UIDownloadTest()
      : server_(rt_, [this](const TestRequest&) {
          std::lock_guard lock(mu_);
          return TestReply{200, "OK", {}, archive_, {}};
        }) {}

  void Serve(std::string body) {
    std::lock_guard lock(mu_);
    archive_ = std::move(body);
  }
  std::shared_ptr<UIUpdater> Updater(const std::string& dir = "ui") {
    return NewUiUpdater(dir, server_.Url("/ui.archive"), "");
  }
  Result<void> Download(std::shared_ptr<UIUpdater> u) {
    // The lambda holds its own shared pointer, which keeps the updater alive for as long as the
    // lambda exists.
    return rt_.Run([u] { return u->DownloadUI(); });
  }
  std::string Read(const std::string& rel) {
    auto r = resource::ReadFile(home_.PathOf(rel));
    return r ? *r : "<missing>";
  }
  // Every path under the home directory, relative to it.
  std::vector<std::string> Tree() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(home_.Dir())) {
      // A symlink gets an "@" suffix and so cannot pass for a real file or directory of the same
      // name in the expected list.
      out.push_back(fs::relative(e.path(), home_.Dir()).string() + (e.is_symlink() ? "@" : ""));
    }
    // Directory iteration has no defined order, so sorting is what makes the vector comparisons
    // stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  geodata::router::testing::TempHome home_;
  TestRuntime rt_;
  std::mutex mu_;
  std::string archive_;
  // Declared last, so it is destroyed first: its handler uses mu_ and archive_, and its
  // constructor needs rt_.
  TestHttpServer server_;
};

TEST_F(UIDownloadTest, SingleRootFolderIsFlattened) {
  // The second format unpacks over the first one's result in the same home, so the exact tree also
  // shows that the repeat leaves nothing extra.
  for (Format f : {Format::Zip, Format::TarGz}) {
    SCOPED_TRACE(f == Format::Zip ? "zip" : "tar.gz");
    Serve(MakeArchive(f, {{Entry::Dir, "dist/", ""},
                          {Entry::File, "dist/index.html", "<html>"},
                          {Entry::File, "dist/assets/app.js", "js"}}));
    ASSERT_TRUE(Download(Updater()));
    EXPECT_EQ(Tree(), (std::vector<std::string>{"ui", "ui/assets", "ui/assets/app.js", "ui/index.html"}));
    EXPECT_EQ(Read("ui/assets/app.js"), "js");
  }
}

TEST_F(UIDownloadTest, SeveralTopLevelEntriesAreKeptAndOldContentIsReplaced) {
  fs::create_directories(home_.PathOf("ui"));
  home_.Write("ui/stale.html", "old");
  // There is no directory entry for "b/", so extraction has to create that parent itself. With
  // "index.html" and "b" both at the top, there is no single root to flatten.
  Serve(MakeArchive(Format::Zip, {{Entry::File, "index.html", "new"}, {Entry::File, "b/c.txt", "c"}}));
  ASSERT_TRUE(Download(Updater()));
  EXPECT_EQ(Tree(), (std::vector<std::string>{"ui", "ui/b", "ui/b/c.txt", "ui/index.html"}));
}

// Entries that would land outside the folder fail the whole extraction; the UI directory
// and everything around it stay as they were.
TEST_F(UIDownloadTest, EscapingEntriesAreRefused) {
  struct Case {
    const char* what;
    std::string name;
  } cases[] = {
      {"parent", "../evil.txt"},
      {"nested parent", "a/../../evil.txt"},
      {"absolute", "/tmp/updater-evil.txt"},
  };
  fs::create_directories(home_.PathOf("ui"));
  home_.Write("ui/index.html", "keep");
  for (Format f : {Format::Zip, Format::TarGz}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (f == Format::Zip ? " zip" : " tar.gz"));
      // The valid entry comes first: had it reached the UI directory before the bad one was
      // refused, Tree would list ok.txt.
      Serve(MakeArchive(f, {{Entry::File, "ok.txt", "fine"}, {Entry::File, c.name, "evil"}}));
      auto r = Download(Updater());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().rfind("can't extract compressed file: invalid file path: ", 0), 0u)
          << r.error().Message();
      EXPECT_EQ(Tree(), (std::vector<std::string>{"ui", "ui/index.html"}));
      EXPECT_FALSE(fs::exists("/tmp/updater-evil.txt"));
      // Relative to "ui", both parent cases would land in the home directory, where Tree would
      // show them. This covers the level above, which "../evil.txt" would reach if resolved from
      // the home directory itself.
      EXPECT_FALSE(fs::exists(fs::path(home_.Dir()).parent_path() / "evil.txt"));
    }
  }
}

// Links are never created, so a later entry cannot be written through one.
TEST_F(UIDownloadTest, LinksAreSkipped) {
  const fs::path outside = fs::path(home_.Dir()) / "outside";
  fs::create_directories(outside);
  for (Format f : {Format::Zip, Format::TarGz}) {
    SCOPED_TRACE(f == Format::Zip ? "zip" : "tar.gz");
    // The file entry reuses the link's name as its parent. With the link skipped, "link" must
    // become an ordinary directory inside "ui", while "outside" stays empty.
    std::vector<Entry> entries{{Entry::Symlink, "link", outside.string()},
                               {Entry::File, "link/pwned.txt", "evil"},
                               {Entry::Symlink, "up", "../.."},
                               {Entry::File, "index.html", "ok"}};
    if (f == Format::TarGz) entries.push_back({Entry::Hardlink, "hard", "/etc/passwd"});
    Serve(MakeArchive(f, entries));
    ASSERT_TRUE(Download(Updater()));
    EXPECT_EQ(Tree(), (std::vector<std::string>{"outside", "ui", "ui/index.html", "ui/link", "ui/link/pwned.txt"}));
    EXPECT_FALSE(fs::exists(outside / "pwned.txt"));
  }
}

TEST_F(UIDownloadTest, NotAnArchive) {
  fs::create_directories(home_.PathOf("ui"));
  home_.Write("ui/index.html", "keep");
  // The server still replies with status 200, so only the content can make this download fail.
  Serve("<html>404 page</html>");
  auto r = Download(Updater());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "can't extract compressed file: unknown or unsupported file type");
  EXPECT_EQ(Read("ui/index.html"), "keep");
  EXPECT_FALSE(fs::exists(home_.PathOf("downloadUI.tmp")));
}

TEST_F(UIDownloadTest, AutoDownloadOnlyFillsAnEmptyDirectory) {
  Logs logs;
  Serve(MakeArchive(Format::Zip, {{Entry::File, "index.html", "new"}}));
  auto u = Updater("dash");
  EXPECT_TRUE(u->AutoDownload());
  rt_.Run([u] { return u->AutoDownloadUI(); });
  EXPECT_EQ(Read("dash/index.html"), "new");
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "External UI downloading ..."), 1);
  // Different content makes an unwanted second download visible. AutoDownloadUI returns no result,
  // so the log, the file and the request count are what can be checked.
  Serve(MakeArchive(Format::Zip, {{Entry::File, "index.html", "newer"}}));
  rt_.Run([u] { return u->AutoDownloadUI(); });
  EXPECT_EQ(logs.Count(log::LogLevel::Info, "UI already exists, skip downloading"), 1);
  EXPECT_EQ(Read("dash/index.html"), "new");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(UIDownloadTest, NewUiUpdaterSettings) {
  auto plain = NewUiUpdater("", "", "");
  EXPECT_FALSE(plain->AutoDownload());
  EXPECT_EQ(plain->ExternalUIPath(), home_.PathOf("ui"));
  // A name alone turns auto-download on and is appended to the default "ui" path.
  auto named = NewUiUpdater("", "http://x/ui.zip", "board");
  EXPECT_TRUE(named->AutoDownload());
  EXPECT_EQ(named->ExternalUIPath(), home_.PathOf("ui/board"));
  EXPECT_EQ(named->ExternalUIURL(), "http://x/ui.zip");
  auto both = NewUiUpdater("web", "", "board");
  EXPECT_EQ(both->ExternalUIPath(), home_.PathOf("web/board"));
  // Auto-download off: nothing happens automatically, DownloadUI still downloads.
  Serve(MakeArchive(Format::TarGz, {{Entry::File, "index.html", "x"}}));
  auto off = NewUiUpdater("", server_.Url("/ui.tgz"), "");
  rt_.Run([off] { return off->AutoDownloadUI(); });
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_TRUE(Download(off));
  EXPECT_EQ(Read("ui/index.html"), "x");
}

TEST(Archive, DetectFileType) {
  EXPECT_EQ(detectFileType(std::string("PK\x03\x04", 4)), compressionType::zip);
  // The explicit length keeps the trailing zero byte; built from the bare literal, the string
  // would stop at 3 bytes and be unknown.
  EXPECT_EQ(detectFileType(std::string("\x1f\x8b\x08\x00", 4)), compressionType::tarGz);
  EXPECT_EQ(detectFileType("\x1f\x8b\x08"), compressionType::unknown);  // 3 bytes
  EXPECT_EQ(detectFileType("PK\x03"), compressionType::unknown);
  EXPECT_EQ(detectFileType("<html>"), compressionType::unknown);
  EXPECT_EQ(compressionName(compressionType::tarGz), "tar.gz");
}

TEST(Archive, InDest) {
  // The destination itself counts as inside, "/d/../x" is judged as "/x", and a relative path is
  // not inside an absolute destination.
  EXPECT_TRUE(inDest("/d/a/b", "/d"));
  EXPECT_TRUE(inDest("/d", "/d"));
  EXPECT_FALSE(inDest("/x/a", "/d"));
  EXPECT_FALSE(inDest("/d/../x", "/d"));
  EXPECT_FALSE(inDest("a", "/d"));
}

}  // namespace
}  // namespace zelk::updater
