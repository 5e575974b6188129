// Test support of the typed inbounds: a document's listeners built by the inbound parser the
// configuration uses for each entry, patched into the registry on the shared test rig, and an
// HTTP origin behind them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "kernel/common/log/log.h"
#include "kernel/common/log/test_fence.h"
#include "kernel/common/structure/value.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/listener.h"
#include "kernel/listener/socks/test_support.h"
#include "kernel/listener/typed/parse.h"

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

// The listeners of a document's `listeners` section, each entry built by ParseListener and
// refused as the configuration refuses it (its index, a repeated name).
inline Result<listener::InboundMap> ListenersOf(const std::string& document) {
  auto doc = structure::ParseYaml(document);
  if (!doc) return Fail(std::move(doc.error()));
  const structure::Value* section = doc->IsMap() ? doc->AsMap().Find("listeners") : nullptr;
  listener::InboundMap out;
  if (section == nullptr || section->IsNull()) return out;
  if (!section->IsList()) return Failf("listeners: not a list");
  const structure::List& entries = section->AsList();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].IsMap()) return Failf("listener {}: not a mapping", i);
    auto built = ParseListener(entries[i].AsMap());
    if (!built) return Failf("listener {}: {}", i, built.error());
    std::string name = (*built)->Name();
    if (out.contains(name)) return Failf("listener {} is the duplicate name", name);
    out.emplace(std::move(name), std::move(*built));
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
  }
  void TearDown() override {
    listener::PatchInboundListeners({}, rig_.Tunnel(), true);
    zelk::listener::auth::Default()->SetAuthenticator(nullptr);
  }

  // Builds the document's listeners and patches them in.
  listener::InboundMap Apply(const std::string& document) {
    auto listeners = ListenersOf(document);
    EXPECT_TRUE(listeners) << listeners.error().Message();
    if (!listeners) return {};
    listener::PatchInboundListeners(*listeners, rig_.Tunnel(), true);
    return *listeners;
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

// Log lines published while `action` runs and 300 ms after. Lines of earlier cases that the
// log's thread hands on late are left out, and the lines of `action` are all in, however late.
template <class F>
std::vector<std::string> LogLinesOf(F action) {
  auto sub = log::Subscribe();
  (void)log::testing::LinesUpToNow(sub);
  action();
  std::vector<std::string> lines = log::testing::LinesUpToNow(sub);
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
