/*
 * Runs whole self-updates of a small fake executable in a temporary directory against an HTTP
 * server on loopback, then tests channel choice and unpacking on their own. The fixture points the
 * release channels at its server, which answers from a map that the tests fill with a version
 * file, a package and a digest. Update then drives the process-wide updater to its end, and the
 * tests look at the error text, the executable and the directories beside it. The channels are
 * global state, so the former ones are put back after use.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kernel/api/version.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/component/updater/core_internal.h"
#include "kernel/component/updater/test_support.h"
#include "kernel/component/updater/unpack.h"
#include "kernel/component/updater/updater.h"

namespace zelk::updater {
namespace {

namespace fs = std::filesystem;
using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;

// A null headerName leaves the name out of the gzip header, which makes the unpacker fall back on
// the package's own file name.
std::string Gzip(const std::string& data, const char* headerName) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header head{};
  std::string name = headerName != nullptr ? headerName : "";
  // zlib keeps the pointers to head and name and reads them when deflate writes the header, so
  // both must live until then.
  if (headerName != nullptr) head.name = reinterpret_cast<Bytef*>(name.data());
  deflateSetHeader(&zs, &head);
  // The buffer has room for the whole stream, so one deflate call with Z_FINISH completes it and
  // total_out gives the real length.
  std::string out(deflateBound(&zs, data.size()) + 64 + name.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "core-updater-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl and returns a pointer into it, so the name is
    // copied to dir_ before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// A release channel served on loopback.
class CoreUpdaterTest : public ::testing::Test {
 protected:
  // The handler looks targets up under mu_, because tests change the map while the server is
  // running. A target that was not put gets a 404, which lets a test leave out a file.
  CoreUpdaterTest()
      : server_(rt_, [this](const TestRequest& req) {
          std::lock_guard lock(mu_);
          auto it = files_.find(req.target);
          return it == files_.end() ? TestReply{404, "Not Found", {}, "missing", {}} : it->second;
        }) {
    SetReleaseChannels({server_.Url("/alpha/"), server_.Url("/release/")});
    exe_ = dir_ / "kernel";
    WriteExe("OLD BINARY");
  }
  ~CoreUpdaterTest() override { SetReleaseChannels(saved_); }

  // Mode 0751 differs from the 0755 and 0666 that the updater passes when it creates files, so a
  // test can tell that the executable's own mode was kept.
  void WriteExe(const std::string& bytes) {
    std::ofstream(exe_, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(exe_.c_str(), 0751);
  }
  void Put(const std::string& target, TestReply reply) {
    std::lock_guard lock(mu_);
    files_[target] = std::move(reply);
  }
  void Put(const std::string& target, std::string body) { Put(target, TestReply{200, "OK", {}, std::move(body), {}}); }
  std::string PackageName(const std::string& version) { return coreBaseName() + "-" + version + ".gz"; }
  // Publishes a release: version file, package and its digest.
  void Publish(const std::string& channel, const std::string& version, const std::string& package) {
    // The two line feeds make each published release depend on getLatestVersion trimming them.
    Put("/" + channel + "/version.txt", version + "\n\n");
    Put("/" + channel + "/" + PackageName(version), package);
    Put("/" + channel + "/" + PackageName(version) + ".sha256",
        Sha256Hex(package) + "  " + PackageName(version) + "\n");
  }
  // Runs the coroutine to its end on the test runtime and returns its result, so a test can look
  // at the files straight afterwards.
  Result<void> Update(const std::string& channel, bool force = false) {
    return rt_.Run([&] { return DefaultCoreUpdater().Update(exe_, channel, force); });
  }
  std::string Exe() { return *resource::ReadFile(exe_); }
  bool UpdateDirExists() { return fs::exists(dir_ / "prime-update"); }

  // Initialised before the constructor's body replaces the channels, so it holds the values to put
  // back.
  ReleaseChannels saved_ = GetReleaseChannels();
  TempDir dir_;
  std::string exe_;
  TestRuntime rt_;
  std::mutex mu_;
  std::map<std::string, TestReply> files_;
  // Declared last, so the map and mutex its handler uses are built before it and destroyed after
  // it.
  TestHttpServer server_;
};

TEST_F(CoreUpdaterTest, VerifiedReleaseReplacesTheExecutableByRename) {
  // The header name carries directories on purpose: the unpacker keeps the last element, which is
  // the name install looks for.
  Publish("release", "1.10.1", Gzip("NEW BINARY", ("build/out/" + coreBaseName()).c_str()));
  // This descriptor holds on to the old file. Had the update rewritten the executable in place,
  // the pread below would return new bytes.
  const int oldFd = ::open(exe_.c_str(), O_RDONLY);
  ASSERT_GE(oldFd, 0);
  ASSERT_TRUE(Update("Release"));
  EXPECT_EQ(Exe(), "NEW BINARY");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(*resource::ReadFile(dir_ / "prime-backup/kernel"), "OLD BINARY");
  EXPECT_FALSE(UpdateDirExists());
  // A new file was renamed into place: what was open still reads the old bytes.
  char buf[32] = {};
  EXPECT_EQ(::pread(oldFd, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf), "OLD BINARY");
  ::close(oldFd);
  // Nothing but the executable and the backup is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_.Dir())) ++entries;
  // The two are the executable and prime-backup. A staged temporary file or a leftover
  // prime-update would raise the count.
  EXPECT_EQ(entries, 2u);
}

TEST_F(CoreUpdaterTest, DigestMismatchReplacesNothing) {
  Publish("release", "1.10.1", Gzip("NEW BINARY", nullptr));
  // The digest file still describes the first package, so the download succeeds and the comparison
  // fails.
  Put("/release/" + PackageName("1.10.1"), Gzip("EVIL BINARY", nullptr));  // swapped after publishing
  auto r = Update("release");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("package digest mismatch: expected ", 0), 0u) << r.error().Message();
  EXPECT_EQ(Exe(), "OLD BINARY");
  EXPECT_FALSE(UpdateDirExists());
  // No backup directory means that the update stopped before it reached the unpack and backup
  // steps.
  EXPECT_FALSE(fs::exists(dir_ / "prime-backup"));

  // A package without a published digest is refused too. This second run can create prime-update
  // again because the first one removed it.
  Put("/release/" + PackageName("1.10.1") + ".sha256", TestReply{404, "Not Found", {}, "", {}});
  r = Update("release");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "get package digest: 404 Not Found");
  EXPECT_EQ(Exe(), "OLD BINARY");
}

// A package cut short (a download that ended early, published with its digest): the unpack
// fails and the old executable stays.
TEST_F(CoreUpdaterTest, TruncatedPackageLeavesTheOldBinary) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  const std::string gz = Gzip(big, nullptr);
  // Publish computes the digest over the cut package, so the digest check passes and the failure
  // has to come from the unpacker.
  Publish("release", "1.10.1", gz.substr(0, gz.size() / 2));
  auto r = Update("release");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("unpacking: .gz unpack failed: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(Exe(), "OLD BINARY");
  EXPECT_FALSE(UpdateDirExists());
}

// The connection drops in the middle of the package.
TEST_F(CoreUpdaterTest, InterruptedDownloadLeavesTheOldBinary) {
  int port = 0;
  int listener = zelk::testing::BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::thread serve([listener] {
    // Two connections are expected, the version file and then the package; the failed download
    // ends the update before the digest is requested. join below waits for both, so a change in
    // the number of requests needs a change here.
    for (int i = 0; i < 2; ++i) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The version reply is complete: "1.10.1" and a line feed are 7 bytes. The package reply
      // announces 100000 bytes, sends 10 and closes, so the client meets the end of the connection
      // with 99990 bytes missing.
      std::string out = req.rfind("GET /version.txt", 0) == 0
                            ? "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n1.10.1\n"
                            : "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
                                  Gzip("NEW", nullptr).substr(0, 10);
      (void)::write(c, out.data(), out.size());
      ::close(c);
    }
  });
  // Both channels are the server's root, so the version request is for /version.txt. The fixture's
  // destructor restores the former channels.
  SetReleaseChannels({base, base});
  auto r = Update("release");
  serve.join();
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(Exe(), "OLD BINARY");
  EXPECT_FALSE(UpdateDirExists());
  EXPECT_FALSE(fs::exists(dir_ / "prime-backup"));
}

TEST_F(CoreUpdaterTest, AlreadyLatestUnlessForced) {
  // The published version equals the running one, so the first call stops before the package is
  // requested, and force alone lets the second one through.
  Publish("release", std::string(api::Version), Gzip("SAME VERSION", coreBaseName().c_str()));
  auto r = Update("release");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "update error: already using latest version " + std::string(api::Version));
  EXPECT_EQ(Exe(), "OLD BINARY");
  ASSERT_TRUE(Update("release", true));
  EXPECT_EQ(Exe(), "SAME VERSION");
}

TEST_F(CoreUpdaterTest, LeftoverUpdateDirectoryFailsBeforeWriting) {
  // The release is good, so the leftover directory is what fails the update. The upper-case
  // channel name below also has to find the alpha URLs.
  Publish("alpha", "1.10.1", Gzip("NEW", nullptr));
  fs::create_directories(dir_ / "prime-update");
  auto r = Update("ALPHA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("downloading: mkdir error: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(Exe(), "OLD BINARY");
}

TEST_F(CoreUpdaterTest, PackageOf32MiBIsRefused) {
  // Exactly the limit, the smallest size that is refused. The body need not be gzip, because the
  // download fails before it is unpacked.
  Publish("release", "1.10.1", std::string(kMaxPackageSize, 'x'));
  auto r = Update("release");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "downloading: attempted to read more than 33554432 bytes");
  EXPECT_EQ(Exe(), "OLD BINARY");
}

TEST_F(CoreUpdaterTest, MissingExecutable) {
  // The quote in the file name shows the escaping: no"such has to appear as no\"such in the
  // message.
  auto r = rt_.Run([&] { return DefaultCoreUpdater().Update(dir_ / "no\"such", "release", false); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("check currentExePath \"" + (dir_ / "no\\\"such") + "\": ", 0), 0u)
      << r.error().Message();
}

TEST_F(CoreUpdaterTest, LatestVersionLosesTrailingLineFeeds) {
  Put("/release/version.txt", "1.2.3\n\n");
  auto v = rt_.Run([&] { return getLatestVersion(server_.Url("/release/version.txt")); });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "1.2.3");
}

TEST(CoreUpdaterChannel, ChoiceByNameOrKernelVersion) {
  const ReleaseChannels saved = GetReleaseChannels();
  SetReleaseChannels({"A/", "R/"});
  // A known name wins over the version, as "release" does with an alpha kernel. An empty or
  // unknown name falls back to the version's prefix, and "alph" is one letter too short for it.
  EXPECT_EQ(chooseChannel("ALPHA", "1.10.0"), "A/");
  EXPECT_EQ(chooseChannel("release", "alpha-abc"), "R/");
  EXPECT_EQ(chooseChannel("", "1.10.0"), "R/");
  EXPECT_EQ(chooseChannel("beta", "alpha-1234"), "A/");
  EXPECT_EQ(chooseChannel("", "alph"), "R/");
  SetReleaseChannels(saved);
}

TEST(CoreUpdaterUnpack, GzipHeaderNameGivesTheLastElement) {
  TempDir dir;
  std::ofstream(dir / "pkg-1.gz", std::ios::binary) << Gzip("payload", "a/b/exe-name");
  auto out = gzFileUnpack(dir / "pkg-1.gz", dir.Dir(), 0700);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, dir / "exe-name");
  EXPECT_EQ(*resource::ReadFile(*out), "payload");
  // Without a header name the result is the package's name less .gz: pkg-2.gz gives pkg-2.
  std::ofstream(dir / "pkg-2.gz", std::ios::binary) << Gzip("other", nullptr);
  out = gzFileUnpack(dir / "pkg-2.gz", dir.Dir(), 0700);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, dir / "pkg-2");
  EXPECT_FALSE(unpack(dir.Dir(), dir / "pkg.tar", 0700));
}

TEST(CoreUpdaterUnpack, ZipTakesTheFirstEntry) {
  TempDir dir;
  // Just the first entry is unpacked, under its last element, so bin/exe becomes exe. The second
  // archive starts with a directory, which is an error, not something to step over.
  std::ofstream(dir / "p.zip", std::ios::binary) << testing::MakeArchive(
      testing::Format::Zip, {{testing::Entry::File, "bin/exe", "zipped"}, {testing::Entry::File, "README", "r"}});
  ASSERT_TRUE(unpack(dir.Dir(), dir / "p.zip", 0700));
  EXPECT_EQ(*resource::ReadFile(dir / "exe"), "zipped");
  std::ofstream(dir / "d.zip", std::ios::binary)
      << testing::MakeArchive(testing::Format::Zip, {{testing::Entry::Dir, "bin/", ""}});
  auto r = unpack(dir.Dir(), dir / "d.zip", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), ".zip unpack failed: the target file is a directory");
}

}  // namespace
}  // namespace zelk::updater
