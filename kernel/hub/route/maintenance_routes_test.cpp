// The configuration and maintenance routes served by a real control server, with curl.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/common/log/log.h"
#include "kernel/hub/route/test_server.h"
#include "kernel/listener/listener.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {
namespace {

using testing::Curl;

// Starts a control server with a secret for each test and talks to it through curl, so that
// routing, authentication and reply writing are covered together.
class MaintenanceRoutesTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    listener::SetExecutor(rt_.Executor());
    Config cfg;
    // Port 0 lets the system pick a free port; the assertion below ends the setup when no address
    // came back.
    cfg.Addr = "127.0.0.1:0";
    cfg.Secret = "s3cret";
    Start(cfg);
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    // Mode and log level belong to the process, not to the server. Without this reset the Global
    // mode patched in by one test would reach the next, and the first test expects "rule".
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    log::SetLevel(log::LogLevel::Info);
    ServerFixture::TearDown();
  }
  testing::CurlReply Call(const std::string& method, const std::string& path,
                          std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> args{"-X", method, "-H", "Authorization: Bearer s3cret", Url(path)};
    // Without a body the request carries no content type either. With one, --data-binary sends the
    // text as it is, without stripping newlines.
    if (body) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
    }
    return Curl(args);
  }
  // Throws, and so fails the test, when the reply is not JSON or has no message.
  static std::string Message(const testing::CurlReply& r) {
    return nlohmann::json::parse(r.body).at("message").get<std::string>();
  }
};

TEST_F(MaintenanceRoutesTest, ConfigsNeedTheSecretAndAnswerTheGeneralSettings) {
  if (::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  auto refused = Curl({Url("/configs")});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Message(refused), "Unauthorized");
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer wrong", Url("/configs")}).status, 401);

  auto general = Call("GET", "/configs");
  ASSERT_EQ(general.status, 200) << general.body;
  EXPECT_EQ(testing::HeadValue(general.head, "Content-Type"), "application/json");
  auto j = nlohmann::json::parse(general.body);
  EXPECT_EQ(j.at("mode"), "rule");
  EXPECT_TRUE(j.at("tun").is_object());
  // Encoded replies end in a newline, unlike the stored text that the storage route hands back
  // below.
  EXPECT_EQ(general.body.back(), '\n');
}

TEST_F(MaintenanceRoutesTest, BrokenBodiesGetTheirErrors) {
  if (::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  // Cut-off JSON, an unknown mode name and a string in place of a number share one reply.
  for (const char* body : {"{", R"({"mode": "bogus"})", R"({"port": "80"})"}) {
    auto r = Call("PATCH", "/configs", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Message(r), "Body invalid") << body;
  }
  // Well-formed JSON still fails here, because the body has to be an object.
  EXPECT_EQ(Message(Call("PUT", "/configs", "[1]")), "Body invalid");
  auto relative = Call("PUT", "/configs", R"({"path": "config.yaml"})");
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(Message(relative), "path is not a absolute path");
  auto outside = Call("PUT", "/configs", R"({"path": "/etc/passwd"})");
  EXPECT_EQ(outside.status, 400);
  // rfind from position 0 is a prefix test: the text after the newline is left open.
  EXPECT_EQ(Message(outside).rfind("path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n", 0), 0u);

  // The upper-case name is accepted, and the settings give it back in lower case.
  auto patched = Call("PATCH", "/configs", R"({"mode": "GLOBAL"})");
  EXPECT_EQ(patched.status, 204);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/configs").body).at("mode"), "global");
}

TEST_F(MaintenanceRoutesTest, StorageAndCacheRoutes) {
  if (::system("command -v curl >/dev/null") != 0) GTEST_SKIP() << "curl is not installed";
  // A key without a value reads as the JSON text null with status 200 semantics left unchecked
  // here; the read after the delete expects the same text.
  EXPECT_EQ(Call("GET", "/storage/k").body, "null");
  EXPECT_EQ(Call("PUT", "/storage/k", "1").status, 204);
  auto stored = Call("GET", "/storage/k");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, "1");
  EXPECT_EQ(Message(Call("PUT", "/storage/k", "not json")), "Body invalid");
  EXPECT_EQ(Call("DELETE", "/storage/k").status, 204);
  EXPECT_EQ(Call("GET", "/storage/k").body, "null");

  EXPECT_EQ(Call("POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(Call("POST", "/cache/dns/flush").status, 204);
  // The path is mounted for POST, so a GET yields 405 and not 404, and no restart is set off.
  EXPECT_EQ(Call("GET", "/restart").status, 405);
}

}  // namespace
}  // namespace zelk::route
