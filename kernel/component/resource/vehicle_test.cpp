/*
 * Runs FileVehicle and HTTPVehicle against real paths and a scripted local HTTP server, checking
 * what Read returns, what it leaves in the ETag cache and how it fails. HTTP cases script the
 * replies in a handler, read through the fixture and then inspect the requests the server
 * recorded. ETag support is a switch outside the vehicles, so the fixture turns it back on after
 * each test.
 */
#include "kernel/component/resource/vehicle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/component/resource/cache.h"
#include "kernel/component/resource/file.h"
#include "kernel/component/resource/test_cache.h"
#include "kernel/component/resource/test_http_server.h"

namespace zelk::resource {
namespace {

using testing::ScopedCache;
using testing::TestHttpServer;
using testing::TestReply;
using testing::TestRequest;
using testing::TestRuntime;

class VehicleTest : public ::testing::Test {
 protected:
  VehicleTest() {
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("vehicle-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~VehicleTest() override {
    std::filesystem::remove_all(dir_);
    // One test switches ETag support off; turning it back on in the destructor also covers a test
    // that stopped early at a failed ASSERT.
    SetETag(true);
  }
  // Leaves SizeLimit at 0, so kMaxDocumentSize applies; a test that needs a limit of its own
  // builds the options itself.
  std::shared_ptr<HTTPVehicle> Vehicle(const std::string& url, Duration timeout = std::chrono::seconds(5)) {
    HTTPVehicle::Options o;
    o.Url = url;
    o.Path = (dir_ / "copy.yaml").string();
    o.Timeout = timeout;
    return std::make_shared<HTTPVehicle>(o);
  }
  Result<cp::VehicleContent> Read(cp::Vehicle& v, utils::HashType old = {}) {
    return rt_.Run([&] { return v.Read(Context::Background(), old); });
  }

  // A fixture member, so it outlives the servers, which are locals of the test bodies and are
  // built on it.
  TestRuntime rt_;
  ScopedCache cache_;
  std::filesystem::path dir_;
};

TEST_F(VehicleTest, OkBodyIsHashedAndItsETagKept) {
  TestHttpServer server(rt_, [](const TestRequest&) {
    return TestReply{200, "OK", {{"ETag", "\"v1\""}}, "proxies: []\n"};
  });
  auto v = Vehicle(server.Url("/sub"));
  auto r = Read(*v);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Bytes, "proxies: []\n");
  EXPECT_EQ(r->Hash, utils::MakeHash(std::string_view("proxies: []\n")));
  EXPECT_FALSE(r->NotModified);
  // The record is keyed by the URL and pairs the ETag with the body's hash, which lets a later
  // read tell whether its copy is still the one the tag describes.
  auto rec = cache_->GetETagWithHash(server.Url("/sub"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ETag, "\"v1\"");
  EXPECT_EQ(rec->Hash, r->Hash);
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/sub");
  EXPECT_EQ(req.Header("if-none-match"), "");  // a first read never asks
  EXPECT_EQ(req.Header("user-agent"), "vorta.prime/1.10.0");
}

TEST_F(VehicleTest, SecondReadRevalidatesWithTheETag) {
  TestHttpServer server(rt_, [](const TestRequest& req) {
    // Answers 304 only to the exact tag, quotes included, so a NotModified result proves the
    // header was sent.
    if (req.Header("if-none-match") == "\"v1\"") return TestReply{304, "Not Modified", {}, ""};
    return TestReply{200, "OK", {{"ETag", "\"v1\""}}, "body"};
  });
  auto v = Vehicle(server.Url("/sub"));
  auto first = Read(*v);
  ASSERT_TRUE(first);
  auto second = Read(*v, first->Hash);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->NotModified);
  EXPECT_EQ(second->Hash, first->Hash);
  EXPECT_EQ(server.Requests().at(1).Header("if-none-match"), "\"v1\"");

  // A stored record of other content (the copy was replaced) is not offered.
  auto other = utils::MakeHash(std::string_view("side-loaded"));
  // The URL still has its "v1" record, but the hash passed in differs from the recorded one; the
  // request goes out without the tag and the server sends the full body.
  auto third = Read(*v, other);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Bytes, "body");
  EXPECT_EQ(server.Requests().at(2).Header("if-none-match"), "");
}

TEST_F(VehicleTest, WithoutETagSupportA304IsAnError) {
  SetETag(false);
  TestHttpServer server(rt_, [](const TestRequest&) { return TestReply{304, "Not Modified", {}, ""}; });
  auto v = Vehicle(server.Url("/sub"));
  // Seeds a record whose hash matches the one passed to Read, so the switched-off support is the
  // only reason for the missing header.
  cache_->SetETagWithHash(server.Url("/sub"), {utils::MakeHash(std::string_view("x")), "\"e\"", {}});
  auto r = Read(*v, utils::MakeHash(std::string_view("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "304 Not Modified");
  EXPECT_EQ(server.Requests().at(0).Header("if-none-match"), "");
}

TEST_F(VehicleTest, OtherStatusIsItsTextAndTheHookSeesIt) {
  TestHttpServer server(rt_, [](const TestRequest&) {
    return TestReply{404, "Not Found", {{"subscription-userinfo", "upload=1"}}, "nope"};
  });
  auto v = Vehicle(server.Url("/missing"));
  std::string seen;
  // The server sends the name in lower case and the lookup uses mixed case, so this also covers
  // case-insensitive header access.
  v->SetInRead([&](const http::Response& resp) { seen = http::HeaderGet(resp.Header(), "Subscription-Userinfo"); });
  auto r = Read(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "404 Not Found");
  EXPECT_EQ(seen, "upload=1");
}

TEST_F(VehicleTest, BodyIsCutAtTheSizeLimit) {
  TestHttpServer server(rt_, [](const TestRequest&) { return TestReply{200, "OK", {}, std::string(100000, 'x')}; });
  HTTPVehicle::Options o;
  o.Url = server.Url("/big");
  o.Path = (dir_ / "big").string();
  o.SizeLimit = 1000;
  HTTPVehicle v(o);
  auto r = Read(v);
  // An explicit limit truncates instead of failing: of 100000 bytes the first 1000 come back as a
  // success.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Bytes, std::string(1000, 'x'));
}

TEST_F(VehicleTest, TimeoutBoundsTheWholeRead) {
  TestHttpServer server(rt_, [](const TestRequest&) {
    TestReply r{200, "OK", {}, "late"};
    r.stall = std::chrono::seconds(3);
    return r;
  });
  HTTPVehicle::Options o;
  o.Url = server.Url("/slow");
  o.Path = (dir_ / "slow").string();
  o.Timeout = std::chrono::milliseconds(200);
  HTTPVehicle v(o);
  auto start = std::chrono::steady_clock::now();
  auto r = Read(v);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
  // Below the server's 3 s stall, so a read that waited for the reply would fail here, with ample
  // slack above the 200 ms time-out.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST_F(VehicleTest, FileVehicleReadsAndWritesThroughMissingDirectories) {
  const std::string path = (dir_ / "a" / "b" / "local.yaml").string();
  FileVehicle v(path);
  EXPECT_EQ(v.Url(), "file://" + path);
  EXPECT_EQ(v.Type(), cp::VehicleType::File);
  auto missing = Read(v);
  ASSERT_FALSE(missing);
  ASSERT_TRUE(v.Write("content"));
  auto r = Read(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Bytes, "content");
  EXPECT_EQ(r->Hash, utils::MakeHash(std::string_view("content")));
}

}  // namespace
}  // namespace zelk::resource

namespace zelk::resource {
namespace {

// Without a size limit of its own, a provider document past the default limit is refused:
// an endless local file and a server that sends more than the limit.
TEST_F(VehicleTest, DocumentsPastTheDefaultLimitAreRefused) {
  // Reading this device never reaches an end, so only the size limit can finish the read.
  FileVehicle endless("/dev/zero");
  auto file = Read(endless);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), fmt::format("read /dev/zero: file is larger than {} bytes", kMaxDocumentSize));

  TestHttpServer server(rt_, [](const TestRequest&) {
    // One byte over: 67108865 against a limit of 67108864.
    return TestReply{200, "OK", {}, std::string(static_cast<size_t>(kMaxDocumentSize) + 1, 'x')};
  });
  // The limit's worth of body takes seconds under the sanitizers on a loaded machine: the
  // read's time-out is not what this case is about.
  auto v = Vehicle(server.Url("/big"), std::chrono::minutes(5));
  auto big = Read(*v);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            fmt::format("response body of {} is larger than {} bytes", server.Url("/big"), kMaxDocumentSize));
}

}  // namespace
}  // namespace zelk::resource
