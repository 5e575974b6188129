// Plays the UI against the real ZelkCloudCore binary: frames, replies, and every way the
// process ends.
#include <signal.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/ui_peer.h"

namespace zelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string Header(uint32_t n) {
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)};
}

TEST(CoreProcess, MissingArgumentExitsWithStatusOne) {
  CoreProcess core({});
  EXPECT_EQ(core.Wait(), 1);
  EXPECT_EQ(core.Stderr(), "[CORE] Arguments error: need ipc address\n");
}

TEST(CoreProcess, FailedDialIsReportedAndExitsCleanly) {
  CoreProcess core({"/tmp/zelk_nobody_listens_here.sock"});
  EXPECT_EQ(core.Wait(), 0);
  const std::string& err = core.Stderr();
  EXPECT_EQ(err.rfind("[CORE] ipc dial failed: ", 0), 0u) << err;
  EXPECT_NE(err.find("\n[CORE] process exit after ipc loop\n"), std::string::npos) << err;
}

struct Transport {
  const char* name;
  bool tcp;
};

class CoreCalls : public ::testing::TestWithParam<Transport> {};

TEST_P(CoreCalls, EveryCallIsAnsweredOnceWithExactEnvelopes) {
  UiPeer ui(GetParam().tcp);
  CoreProcess core({ui.Address()});
  ASSERT_TRUE(ui.Accept());

  struct Case {
    json call;
    json reply;
  };
  auto err = [](const char* code, const char* msg) {
    return json{{"code", code}, {"message", msg}, {"details", nullptr}};
  };
  std::vector<Case> cases = {
      {{{"id", "1"}, {"method", "forceGc"}, {"arguments", "anything"}}, {{"id", "1"}, {"result", true}}},
      {{{"id", "2"}, {"method", "updateDns"}},
       {{"id", "2"}, {"result", nullptr}, {"error", err("not_implemented", "unknown method: updateDns")}}},
      {{{"id", "3"}, {"method", "GetProxies"}},
       {{"id", "3"}, {"result", nullptr}, {"error", err("not_implemented", "unknown method: GetProxies")}}},
      {{{"id", "4"}, {"method", "initVorta"}, {"arguments", nullptr}},
       {{"id", "4"},
        {"result", nullptr},
        {"error", err("invalid_arguments", "invalid arguments for initVorta: missing arguments")}}},
      {{{"id", "5"}, {"method", "initVorta"}},
       {{"id", "5"},
        {"result", nullptr},
        {"error", err("invalid_arguments", "invalid arguments for initVorta: missing arguments")}}},
      {{{"method", "forceGc"}}, {{"result", true}}},  // no id: the reply has none either
  };
  for (auto& c : cases) {
    ui.SendJson(c.call);
    auto got = ui.ReadJson();
    ASSERT_TRUE(got) << c.call.dump();
    EXPECT_EQ(*got, c.reply) << c.call.dump();
  }

  // The JSON literal null is a call without id and method.
  ui.SendFrame("null");
  auto null_reply = ui.ReadJson();
  ASSERT_TRUE(null_reply);
  EXPECT_EQ(*null_reply, (json{{"result", nullptr}, {"error", err("not_implemented", "unknown method: ")}}));

  // A wrongly typed argument answers with the decoder's type error.
  ui.SendJson({{"id", "t"}, {"method", "getTraffic"}, {"arguments", "yes"}});
  auto typed = ui.ReadJson();
  ASSERT_TRUE(typed);
  EXPECT_EQ((*typed)["error"]["code"], "invalid_arguments");
  EXPECT_EQ((*typed)["error"]["message"].get<std::string>().rfind("invalid arguments for getTraffic: ", 0), 0u);

  // Payloads that are no call get no reply, and the loop goes on.
  ui.SendFrame("");
  ui.SendFrame(R"({"id": 7, "method": "forceGc"})");
  ui.SendFrame("[1,2]");
  // Many concurrent calls: each id comes back exactly once.
  std::set<std::string> want;
  for (int i = 0; i < 50; ++i) {
    std::string id = "c" + std::to_string(i);
    want.insert(id);
    ui.SendJson({{"id", id}, {"method", "forceGc"}});
  }
  std::set<std::string> got;
  for (int i = 0; i < 50; ++i) {
    auto r = ui.ReadJson();
    ASSERT_TRUE(r);
    EXPECT_TRUE(got.insert((*r)["id"].get<std::string>()).second) << r->dump();
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(ui.ReadFrame(300ms)) << "no further frame may arrive";

  ui.CloseConnection();
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_NE(core.Stderr().find("[CORE] ipc peer closed (EOF), core exiting\n"
                               "[CORE] process exit after ipc loop\n"),
            std::string::npos)
      << core.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Transports, CoreCalls, ::testing::Values(Transport{"unix", false}, Transport{"tcp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  std::string bytes;     // what the UI writes before closing
  const char* expected;  // the line the core writes
};

class ConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnd, ReportsHowTheStreamEnded) {
  UiPeer ui;
  CoreProcess core({ui.Address()});
  ASSERT_TRUE(ui.Accept());
  ui.SendRaw(GetParam().bytes);
  if (std::string(GetParam().name) != "oversized") ui.CloseConnection();
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_NE(core.Stderr().find(GetParam().expected), std::string::npos) << core.Stderr();
  EXPECT_NE(core.Stderr().find("[CORE] process exit after ipc loop\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ConnectionEnd,
    ::testing::Values(
        EndCase{"between_frames", "", "[CORE] ipc peer closed (EOF), core exiting\n"},
        EndCase{"after_header", Header(10), "[CORE] ipc peer closed (EOF), core exiting\n"},
        EndCase{"inside_header", std::string("\x05\x00", 2), "[CORE] ipc read error: unexpected EOF, core exiting\n"},
        EndCase{"inside_payload", Header(10) + "{\"id\"", "[CORE] ipc read error: unexpected EOF, core exiting\n"},
        EndCase{"oversized", Header(67108865),
                "[CORE] ipc read error: IPC frame exceeds 67108864 bytes, core exiting\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreProcess, FrameOfExactlyTheLimitIsRead) {
  UiPeer ui;
  CoreProcess core({ui.Address()});
  ASSERT_TRUE(ui.Accept());
  // The call filled up with the whitespace JSON allows after it: the sanitizer build reads and
  // parses 64 MiB of it in a few seconds, where a 64 MiB string argument took 15 s alone and
  // more than 100 s on a loaded machine (the test's limit is 120 s).
  std::string call = R"({"id":"big","method":"forceGc"})";
  std::string payload = call + std::string(67108864 - call.size(), ' ');
  ASSERT_EQ(payload.size(), 67108864u);
  ui.SendFrame(payload);
  auto r = ui.ReadJson(std::chrono::seconds(100));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"id", "big"}, {"result", true}}));
}

TEST(CoreProcess, SigtermEndsWithStatusZeroAndNoExitLine) {
  UiPeer ui;
  CoreProcess core({ui.Address()});
  ASSERT_TRUE(ui.Accept());
  ui.SendJson({{"id", "1"}, {"method", "forceGc"}});
  ASSERT_TRUE(ui.ReadJson());
  core.Signal(SIGTERM);
  EXPECT_EQ(core.Wait(), 0);
  EXPECT_EQ(core.Stderr().find("process exit after ipc loop"), std::string::npos) << core.Stderr();
}

// The UI or the helper may stop a core that has only just connected: the signal is taken from
// before the connect on, whatever the core's threads are doing.
TEST(CoreProcess, SigtermRightAfterTheConnectEndsWithStatusZero) {
  for (int i = 0; i < 20; ++i) {
    UiPeer ui;
    CoreProcess core({ui.Address()});
    ASSERT_TRUE(ui.Accept());
    core.Signal(SIGTERM);
    ASSERT_EQ(core.Wait(), 0) << "start " << i << ": " << core.Stderr();
  }
}

TEST(CoreProcess, CrashEndsWithStatusTwoAndNoReply) {
  UiPeer ui;
  CoreProcess core({ui.Address()});
  ASSERT_TRUE(ui.Accept());
  ui.SendJson({{"id", "x"}, {"method", "crash"}});
  EXPECT_EQ(core.Wait(), 2);
  EXPECT_NE(core.Stderr().find("handle invoke crash\n"), std::string::npos);
  EXPECT_FALSE(ui.ReadFrame(200ms));
}

TEST(CoreProcess, DebugSwitchCopiesLoggedErrorsToStandardError) {
  for (const char* value : {"1", ""}) {
    UiPeer ui;
    CoreProcess core({ui.Address()}, {std::string("NIMBRA_CORE_DEBUG=") + value});
    ASSERT_TRUE(ui.Accept());
    ui.SendFrame("not json");
    ui.CloseConnection();
    EXPECT_EQ(core.Wait(), 0);
    bool copied = core.Stderr().find("[ERROR] server unmarshal error: ") != std::string::npos;
    EXPECT_EQ(copied, *value != '\0') << core.Stderr();
    if (copied) {
      EXPECT_NE(core.Stderr().find("(data: \"not json\")"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zelk::testing
