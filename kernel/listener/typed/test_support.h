// Test support of the typed inbounds: a document's listeners parsed by the real configuration
// parser, patched into the registry on the shared test rig, and an HTTP origin behind them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "kernel/common/testing/loopback_port.h"
#include "kernel/config/config.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/typed/parse.h"
#include "kernel/listener/listener.h"
#include "kernel/listener/socks/test_support.h"
#include "kernel/common/log/log.h"

namespace zelk::listener::typed {

using namespace listener::testing;

inline std::string Indented(const std::string& pem, int spaces) {
  std::string out;
  for (size_t at = 0; at < pem.size();) {
    size_t nl = pem.find('\n', at);
    if (nl == std::string::npos) nl = pem.size();
    out += std::string(spaces, ' ') + pem.substr(at, nl - at) + "\n";
    at = nl + 1;
  }
  return out;
}

class TypedInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
    // The camouflage layers splice socket to socket; a probe that resets mid-relay must not
    // end the test program with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    AllowAllPeers();
    listener::SetExecutor(rig_.Executor());
    zelk::config::SetListenerParser(&ParseListener);
  }
  void TearDown() override {
    listener::PatchInboundListeners({}, rig_.Tunnel(), true);
    zelk::config::SetListenerParser(nullptr);
    zelk::listener::auth::Default()->SetAuthenticator(nullptr);
  }

  // Parses the document and patches its listeners in.
  listener::InboundMap Apply(const std::string& document) {
    auto cfg = zelk::config::Parse(document);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    if (!cfg) return {};
    listener::PatchInboundListeners(cfg->Listeners, rig_.Tunnel(), true);
    return cfg->Listeners;
  }
  static std::string AddressOf(const std::string& name) {
    auto all = listener::InboundListeners();
    auto it = all.find(name);
    return it == all.end() ? std::string() : it->second->Address();
  }
  std::string URL(const std::string& path) const { return origin_.URL(path); }
  // The listen error logged for the one entry `doc` describes (named `name`), or "" when it
  // listened.
  std::string ListenError(const std::string& doc, const std::string& name);

  Rig& rig_ = Rig::Shared();
  Origin origin_{rig_.Executor()};
};


// Log lines published while `action` runs and 300 ms after.
template <class F>
std::vector<std::string> LogLinesOf(F action) {
  auto sub = log::Subscribe();
  action();
  std::vector<std::string> lines;
  while (auto e = sub.ReceiveFor(std::chrono::milliseconds(300))) lines.push_back(e->Payload);
  log::UnSubscribe(sub);
  return lines;
}

inline std::string TypedInboundTest::ListenError(const std::string& doc, const std::string& name) {
  auto lines = LogLinesOf([&] { Apply("listeners:\n" + doc); });
  const std::string head = "Listener " + name + " listen err: ";
  for (const std::string& l : lines) {
    if (l.rfind(head, 0) == 0) return l.substr(head.size());
  }
  return "";
}

}  // namespace zelk::listener::typed
