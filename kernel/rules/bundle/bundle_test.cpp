/*
 * Runs the bundle code against real 7z archives. The fixture writes a two-member archive at the
 * bundle path before each test, and the tests then open members directly, replace the archive with
 * nothing or with garbage, and finally let a rule provider start from a member when its server
 * fails.
 */
#include "kernel/rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kernel/adapter/provider/test_home.h"
#include "kernel/api/path.h"
#include "kernel/component/resource/test_cache.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/rules/provider/parser.h"
#include "kernel/rules/provider/test_support.h"

namespace zelk::rules::bundle {
namespace {

using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;

// Writes a 7z archive with the members (name, content), all dated `mtime`.
void Write7z(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members, time_t mtime) {
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void; a failure here does not by itself stop the caller.
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_7zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, content] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    // Open skips members that are not regular files, so without this type the tests would find
    // nothing.
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, mtime, 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    ASSERT_EQ(archive_write_data(a, content.data(), content.size()), static_cast<la_ssize_t>(content.size()));
    archive_entry_free(e);
  }
  // Closing writes out the end of the archive; the file cannot be read back before that.
  archive_write_close(a);
  archive_write_free(a);
}

class BundleTest : public adapter::provider::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    Write7z(api::Path().BundleMRS(), {{"geo/a.txt", "a.test\n"}, {"b.list", "+.b.test\n"}}, 1700000000);
  }
};

TEST_F(BundleTest, OpensMembersByPath) {
  auto f = Open("geo/a.txt");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(*(*f)->ReadAll(), "a.test\n");
  EXPECT_EQ((*f)->ModTime(), resource::WallTime(std::chrono::seconds(1700000000)));
  EXPECT_TRUE((*f)->Close());
  // The first Close cleared the handle, so the second has nothing to do and succeeds.
  EXPECT_TRUE((*f)->Close());

  // The archive opens and all its headers are scanned, so the error carries the "open path" prefix
  // and not the "open bundle file" one.
  auto missing = Open("nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open path in bundle file error: open nope.txt: file does not exist");

  // An empty path yields an empty function object, which tests as false.
  EXPECT_FALSE(MakeBundleFile(""));
  auto opener = MakeBundleFile("b.list");
  ASSERT_TRUE(opener);
  auto bundled = opener();
  ASSERT_TRUE(bundled) << bundled.error().Message();
  EXPECT_EQ(bundled->Content, "+.b.test\n");
}

TEST_F(BundleTest, MissingOrBrokenArchive) {
  std::filesystem::remove(api::Path().BundleMRS());
  auto gone = Open("geo/a.txt");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("open bundle file error: ")) << gone.error().Message();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Open reads it.
  std::ofstream(api::Path().BundleMRS()) << "not an archive";
  auto broken = Open("geo/a.txt");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("open bundle file error: ")) << broken.error().Message();
}

// A provider without a local copy and with a failing remote starts from the bundle member.
TEST_F(BundleTest, SeedsAnHttpProvider) {
  resource::testing::TestRuntime rt;
  resource::testing::ScopedCache cache;
  // Each request is answered with status 500, which leaves the bundle as the source of the rules.
  TestHttpServer server(rt, [](const TestRequest&) { return TestReply{500, "Internal Server Error"}; });
  auto mapping = structure::ParseYaml(
      "type: http\nbehavior: domain\nformat: text\n"
      "path-in-bundle: b.list\nurl: " +
      server.Url("/b"));
  auto p = provider::ParseRuleProvider("b", mapping->AsMap(), nullptr, MakeBundleFile);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(rt.Run([&] { return (*p)->Initial(); }));
  // The member's single line "+.b.test" covers names below b.test, so x.b.test shows that the
  // content was parsed and not just copied.
  EXPECT_TRUE(provider::testing::MatchHost(
      *std::dynamic_pointer_cast<provider::BaseRuleProvider>(*p)->CurrentStrategy(), "x.b.test"));
  auto rs = std::dynamic_pointer_cast<provider::RuleSetProvider>(*p);
  // The seed also ends up in the provider's local file, byte for byte.
  EXPECT_EQ(resource::ReadFile(rs->Vehicle()->Path()).value_or(""), "+.b.test\n");
}

}  // namespace
}  // namespace zelk::rules::bundle
