// The typed mieru inbound's construction errors with their wrappings, and its port bindings.
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/test_support.h"

namespace zelk::listener::typed {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns a Result.
Result<std::shared_ptr<api::InboundListener>> ParseMieruEntry(const std::string& entry) {
  auto v = structure::ParseYaml(entry);
  EXPECT_TRUE(v) << entry;
  return ParseListener(v->AsMap());
}

TEST_F(TypedInboundTest, MieruConstructionErrors) {
  // Every expected message starts with this prefix from NewMieru. Validation errors carry a second
  // one, while the missing port, found after validation, does not.
  const std::string wrap = "failed to build mieru server config: ";
  struct {
    std::string entry, error;
  } cases[] = {
      {"{name: m, type: mieru, port: 7000, transport: tcp, users: {u: p}}",
       wrap + "failed to validate mieru option: transport must be TCP or UDP"},
      {"{name: m, type: mieru, transport: TCP, users: {u: p}}", wrap + "port is not set"},
      {"{name: m, type: mieru, port: 7000, transport: TCP, users: {}}",
       wrap + "failed to validate mieru option: users is empty"},
      {"{name: m, type: mieru, port: 7000, transport: TCP, users: {u: ''}}",
       wrap + "failed to validate mieru option: password is empty"},
      {"{name: m, type: mieru, port: 7000, transport: TCP, users: {'': p}}",
       wrap + "failed to validate mieru option: username is empty"},
  };
  for (const auto& c : cases) {
    auto l = ParseMieruEntry(c.entry);
    // Must stop the test on a success, since the next line reads the error.
    ASSERT_FALSE(l) << c.entry;
    EXPECT_EQ(l.error().Message(), c.error) << c.entry;
  }
}

TEST_F(TypedInboundTest, MieruListensOnEveryPortOfItsBindings) {
  const int a = zelk::testing::FreeLoopbackPort();
  // The port is quoted so that YAML yields a string.
  auto l = ParseMieruEntry(
      fmt::format("{{name: m, type: mieru, listen: 127.0.0.1, port: '{}', transport: TCP, users: {{u: p}}}}", a));
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE((*l)->Listen(rig_.Tunnel()));
  EXPECT_EQ((*l)->Address(), fmt::format("127.0.0.1:{}", a));
  // A real connection is tried before and after Close, which shows that the port is served and
  // then released, not just that the reported address is right.
  EXPECT_TRUE(zelk::testing::LoopbackAccepts(a));
  EXPECT_TRUE((*l)->Close());
  EXPECT_FALSE(zelk::testing::LoopbackAccepts(a));
  // The UDP transport is refused when listening.
  auto udp = ParseMieruEntry(
      fmt::format("{{name: m, type: mieru, listen: 127.0.0.1, port: '{}', transport: UDP, users: {{u: p}}}}", a));
  // Construction succeeds because validation accepts "UDP"; the refusal comes from starting the
  // server and reaches the caller through Listen with the prefix added by Open. The port is free
  // again here, so it cannot be the cause.
  ASSERT_TRUE(udp);
  auto r = (*udp)->Listen(rig_.Tunnel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to start mieru server: mieru: the UDP transport is not available in this kernel");
}

}  // namespace
}  // namespace zelk::listener::typed
