// The control interface's partial update of the `tun` section against the real core: PATCH
// /configs starts and stops the TUN listener, and GET /configs reports a TUN listener that
// failed to start as off. Needs root and /dev/net/tun.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

class ControlClient {
 public:
  explicit ControlClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}
  // The status code of a PATCH /configs with the body.
  std::string Patch(const json& body) const {
    return Run(
        "/usr/bin/curl -sS --noproxy '*' --max-time 10 -o /dev/null -w '%{http_code}' "
        "-X PATCH -H 'Content-Type: application/json' --data '" +
        body.dump() + "' " + base_ + "/configs");
  }
  json Configs() const {
    return json::parse(Run("/usr/bin/curl -sS --noproxy '*' --max-time 5 " + base_ + "/configs"), nullptr, false);
  }
  bool Ready() const { return Configs().is_object(); }

 private:
  std::string base_;
};

bool LinkExists(const std::string& name) {
  return std::system(("ip link show " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Generous: the sanitizer build of the core starts its servers slowly on a loaded machine.
bool WaitFor(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(CoreTunPatch, ControlInterfaceStartsAndStopsTheTunListener) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  const std::string device = "zkpatch" + std::to_string(::getpid() % 100000);
  const int controlPort = FreeLoopbackPort();
  CoreSession s;
  s.WriteConfig(MixedPortConfig(FreeLoopbackPort(), "external-controller: 127.0.0.1:" + std::to_string(controlPort) +
                                                        "\nrules:\n  - MATCH,DIRECT\n"));
  ASSERT_EQ(s.InitAndSetup(), "");
  EXPECT_EQ(s.Result("startListener"), true);
  ControlClient control(controlPort);
  ASSERT_TRUE(WaitFor([&] { return control.Ready(); })) << "no control server";
  EXPECT_EQ(control.Configs()["tun"]["enable"], false);

  const json tun = {{"enable", true},
                    {"device", device},
                    {"stack", "system"},
                    {"auto-route", false},
                    {"inet4-address", {"198.19.77.1/30"}}};
  EXPECT_EQ(control.Patch({{"tun", tun}}), "204");
  EXPECT_TRUE(WaitFor([&] { return LinkExists(device); })) << "no device " << device;
  EXPECT_EQ(control.Configs()["tun"]["enable"], true);

  EXPECT_EQ(control.Patch({{"tun", {{"enable", false}}}}), "204");
  EXPECT_TRUE(WaitFor([&] { return !LinkExists(device); })) << device << " outlived the stop";
  EXPECT_EQ(control.Configs()["tun"]["enable"], false);

  // The loopback interface cannot be opened as a TUN device: the start fails, the record
  // reads off.
  json broken = tun;
  broken["device"] = "lo";
  EXPECT_EQ(control.Patch({{"tun", broken}}), "204");
  EXPECT_EQ(control.Configs()["tun"]["enable"], false);
}

}  // namespace
}  // namespace zelk::testing
