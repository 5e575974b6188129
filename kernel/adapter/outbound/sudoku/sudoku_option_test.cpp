/*
 * Checks how YAML entries become a Sudoku outbound, without opening a connection. Most cases go
 * through BuildSudokuEntry, which parses, decodes and calls NewSudoku, and then inspect the
 * resulting base configuration or the exact error text. The last test goes through the general
 * proxy parser instead.
 */
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/sudoku/sudoku.h"
#include "kernel/adapter/parser.h"

namespace zelk::outbound {
namespace {

// Each stage passes its failure on as a Result, so a test can compare the message of whichever
// stage refused the entry.
Result<std::shared_ptr<Sudoku>> BuildSudokuEntry(std::string_view yaml) {
  auto v = structure::ParseYaml(yaml);
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  SudokuOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewSudoku(std::move(option));
}

// The extra text is pasted straight after the key, so it must begin with a comma: ", padding-max:
// 5" ends the map with "key: k, padding-max: 5}".
std::string Entry(std::string_view rest) {
  return "{name: s, server: example.com, port: 8443, key: k" + std::string(rest) + "}";
}

TEST(SudokuOutboundOption, ConfigurationFromOptions) {
  // Only the required fields are given, so the expectations down to the table layout pin the
  // defaults.
  auto s = BuildSudokuEntry(Entry(""));
  ASSERT_TRUE(s) << s.error().Message();
  const auto& c = (*s)->BaseConfig();
  EXPECT_EQ((*s)->Type(), api::AdapterType::Sudoku);
  EXPECT_EQ((*s)->Addr(), "example.com:8443");
  EXPECT_TRUE((*s)->SupportUDP());
  EXPECT_TRUE((*s)->SupportUOT());
  EXPECT_EQ(c.ServerAddress, "example.com:8443");
  EXPECT_EQ(c.AEADMethod, "chacha20-poly1305");
  EXPECT_EQ(c.PaddingMin, 10);
  EXPECT_EQ(c.PaddingMax, 30);
  EXPECT_TRUE(c.EnablePureDownlink);
  EXPECT_FALSE(c.DisableHTTPMask);
  EXPECT_EQ(c.HTTPMaskMode, "legacy");
  EXPECT_EQ(c.Multiplex, "off");
  EXPECT_EQ(c.HandshakeTimeoutSeconds, 5);
  // One table was built, so it is found in Table; the two-pattern case further down looks in
  // Tables.
  ASSERT_TRUE(c.Table);
  EXPECT_EQ(c.Table->layout->name, "entropy");

  // A single bound drags the other along only when the default would contradict it. Against the
  // default 10 to 30, a maximum of 5 pulls the minimum down to 5, a minimum of 40 pushes the
  // maximum up to 40, and a minimum of 20 keeps 30.
  struct Case {
    const char* rest;
    int min, max;
  } pads[] = {{", padding-max: 5", 5, 5}, {", padding-min: 40", 40, 40}, {", padding-min: 20", 20, 30}};
  for (const auto& p : pads) {
    auto e = BuildSudokuEntry(Entry(p.rest));
    ASSERT_TRUE(e) << p.rest;
    EXPECT_EQ((*e)->BaseConfig().PaddingMin, p.min) << p.rest;
    EXPECT_EQ((*e)->BaseConfig().PaddingMax, p.max) << p.rest;
  }
  auto v6 = BuildSudokuEntry("{name: s, server: '::1', port: 1, key: k}");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->BaseConfig().ServerAddress, "[::1]:1");
  auto tables = BuildSudokuEntry(Entry(", custom-tables: [xxppvvvv, ppvvxxvv], table-type: up_ascii_down_entropy"));
  ASSERT_TRUE(tables);
  EXPECT_EQ((*tables)->BaseConfig().Tables.size(), 2u);
  // The mode names a tunnel, yet http-mask: false still has to disable the mask.
  auto off = BuildSudokuEntry(Entry(", http-mask: false, http-mask-mode: stream, enable-pure-downlink: false"));
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_TRUE((*off)->BaseConfig().DisableHTTPMask);
  EXPECT_FALSE((*off)->BaseConfig().EnablePureDownlink);
  // Every tunnel mode is carried.
  for (const char* mode : {"stream", "poll", "' Auto '", "ws"}) {
    auto m = BuildSudokuEntry(Entry(std::string(", http-mask-mode: ") + mode + ", multiplex: auto"));
    ASSERT_TRUE(m) << mode << ": " << m.error().Message();
    EXPECT_EQ((*m)->BaseConfig().Multiplex, "auto");
  }
  auto ws = BuildSudokuEntry(Entry(", http-mask-mode: ' WS ', http-mask-tls: true, http-mask-host: cdn.test"));
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_TRUE((*ws)->BaseConfig().HTTPMaskTLSEnabled);
  // The httpmask record replaces disable, tls and host always, the others when given.
  auto rec =
      BuildSudokuEntry(Entry(", http-mask-tls: true, http-mask-host: h, path-root: ' r ', "
                             "httpmask: {mode: legacy, path-root: ''}"));
  ASSERT_TRUE(rec) << rec.error().Message();
  // The record names neither tls nor host, so the flat true and "h" give way to false and an empty
  // host.
  EXPECT_FALSE((*rec)->BaseConfig().HTTPMaskTLSEnabled);
  EXPECT_EQ((*rec)->BaseConfig().HTTPMaskHost, "");
  // An empty path-root in the record does not replace the flat one, which arrives trimmed from ' r
  // ' to "r".
  EXPECT_EQ((*rec)->BaseConfig().HTTPMaskPathRoot, "r");
}

// Messages are compared whole, so a change of wording or of the order of checks shows up here.
// Each entry breaks one rule and is otherwise acceptable. The custom table has seven symbols
// instead of eight, and its error carries the prefix that NewSudoku adds for table failures.
TEST(SudokuOutboundOption, Refusals) {
  struct Case {
    std::string entry;
    const char* error;
  } cases[] = {
      {"{name: s, server: '', port: 1, key: k}", "server is required"},
      {"{name: s, server: h, port: 0, key: k}", "invalid port: 0"},
      {"{name: s, server: h, port: 70000, key: k}", "invalid port: 70000"},
      {"{name: s, server: h, port: 1, key: ''}", "key is required"},
      {Entry(", table-type: binary"),
       "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"},
      {Entry(", padding-min: 40, padding-max: 20"), "padding-max (20) must be >= padding-min (40)"},
      {Entry(", custom-table: xxppvvv"), "build table(s) failed: custom table must have 8 symbols, got 7"},
      {Entry(", aead-method: rc4"), "invalid aead-method: rc4, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {Entry(", http-mask-mode: stream, path-root: 'a/b'"),
       "invalid http-mask-path-root: must be a single path segment"},
  };
  for (const auto& c : cases) {
    auto s = BuildSudokuEntry(c.entry);
    ASSERT_FALSE(s) << c.entry;
    EXPECT_EQ(s.error().Message(), c.error) << c.entry;
  }
}

// The same metadata object is filled in step by step: empty, then a host with port still 0, then
// port 80, which is the first form accepted. A null pointer must give the ordinary error and not a
// crash.
TEST(SudokuOutboundOption, MetadataChecks) {
  auto s = *BuildSudokuEntry(Entry(""));
  auto m = std::make_shared<api::Metadata>();
  EXPECT_EQ(s->buildConfig(m).error().Message(), "invalid metadata for sudoku outbound");
  m->Host = "example.org";
  EXPECT_EQ(s->buildConfig(m).error().Message(), "invalid metadata for sudoku outbound");
  m->DstPort = 80;
  auto cfg = s->buildConfig(m);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->TargetAddress, "example.org:80");
  EXPECT_EQ(s->buildConfig(nullptr).error().Message(), "invalid metadata for sudoku outbound");
}

// Here the type key selects the outbound, which shows that "sudoku" is registered with the parser
// and not just buildable directly.
TEST(SudokuOutboundOption, TheParserBuildsIt) {
  auto v = structure::ParseYaml(Entry(", type: sudoku"));
  ASSERT_TRUE(v);
  auto p = adapter::ParseProxy(v->AsMap(), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), api::AdapterType::Sudoku);
}

}  // namespace
}  // namespace zelk::outbound
