// Provider content end to end: override records, share-link lists, age-armoured documents,
// and file, HTTP and inline providers that load them.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel/adapter/provider/parser.h"
#include "kernel/adapter/provider/test_entries.h"
#include "kernel/adapter/provider/test_home.h"
#include "kernel/api/path.h"
#include "kernel/common/convert/base64.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/component/resource/test_runtime.h"

namespace zelk::adapter::provider {
namespace {

using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;

using testing::Entry;
using testing::Names;

// Decoding runs through ProviderDecoder, so a bad pattern or expression comes back as a failed
// Result here, before Apply ever sees an entry. The tests below use this to tell errors of
// decoding from errors of applying.
Result<overrideSchema> DecodeOverride(std::string_view yaml) {
  overrideSchema record;
  if (auto r = structure::ProviderDecoder().Decode(Entry(yaml), &record); !r) {
    return Fail(std::move(r.error()));
  }
  return record;
}

// Each case decodes a record, applies it in place to one entry and compares the whole map with the
// wanted one, so a missing or stray key fails as well as a wrong value.
TEST(OverrideRecord, EditsEachEntryInOrder) {
  struct Case {
    const char* record;
    const char* entry;
    const char* want;  // empty: fails with `error`
    const char* error;
  };
  // Rewrites run in list order, each on the result of the one before. In the second case '(\w+)
  // (\d+)' turns HK 01 into 01-HK, the pattern '-' then makes it 01_HK, and the suffix comes last,
  // giving '01_HK [x]'.
  const Case cases[] = {
      // The prefix lands on the name after the pattern rewrites.
      {"{additional-prefix: P-, proxy-name: [{pattern: HK, target: Hong Kong}]}", "{name: HK 01}",
       "{name: P-Hong Kong 01}", ""},
      {"{proxy-name: [{pattern: '(\\w+) (\\d+)', target: '$2-$1'}, {pattern: '-', target: _}],"
       " additional-suffix: ' [x]'}",
       "{name: HK 01}", "{name: '01_HK [x]'}", ""},
      {"{tfo: true, mptcp: false, udp: true, udp-over-tcp: true, up: 10 Mbps, down: '20',"
       " dialer-proxy: relay, skip-cert-verify: true, name-cert-verify: n,"
       " interface-name: eth0, routing-mark: 255, ip-version: ipv4}",
       "{name: a, udp: false}",
       "{name: a, udp: true, tfo: true, mptcp: false, udp-over-tcp: true, up: 10 Mbps,"
       " down: '20', dialer-proxy: relay, skip-cert-verify: true, name-cert-verify: n,"
       " interface-name: eth0, routing-mark: 255, ip-version: ipv4}",
       ""},
      // Expressions see the fixed keys and the final name.
      {"{additional-prefix: X-, udp: true,"
       " override-expr: ['.tag = .name', 'select(.udp) | .mode = \"u\"']}",
       "{name: a}", "{name: X-a, udp: true, tag: X-a, mode: u}", ""},
      {"{override-expr: ['.a = 1', '.b = (1 % 0)']}", "{name: a}", "", R"x(override-expr[1] ".b = (1 % 0)": )x"},
      {"{proxy-name: [{pattern: x, target: '${nope}'}]}", "{name: x}", "", "proxy name replace error: "},
  };
  for (const auto& c : cases) {
    auto record = DecodeOverride(c.record);
    // Decoding has to succeed even for the cases that want an error: the modulo by zero and the
    // unknown group ${nope} may only fail once they meet an entry.
    ASSERT_TRUE(record) << c.record << ": " << record.error().Message();
    structure::Map entry = Entry(c.entry);
    auto r = record->Apply(entry);
    if (*c.want != '\0') {
      ASSERT_TRUE(r) << c.record << ": " << r.error().Message();
      EXPECT_EQ(structure::Value(entry), structure::Value(Entry(c.want))) << c.record;
    } else {
      ASSERT_FALSE(r) << c.record;
      // Only the start of the message is compared. The index in it counts from zero, so the second
      // expression is reported as override-expr[1].
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
  }
  // Patterns and expressions compile when the configuration is decoded.
  EXPECT_FALSE(DecodeOverride("{proxy-name: [{pattern: '(', target: x}]}"));
  // An assignment with nothing on its right side is a syntax error, so it is refused without any
  // entry, unlike the modulo by zero above, which decodes.
  EXPECT_FALSE(DecodeOverride("{override-expr: ['.a = ']}"));
}

// With n of 1, 2 and 0 the expression gives 0 for a and 1 for b and fails for c. The message
// counts entries from zero, so c is proxy 2, and the expression is named by index and text.
TEST(ProxiesParser, OverrideFailuresNameTheEntryAndTheExpression) {
  auto record = DecodeOverride("{override-expr: ['.x = (1 % .n)']}");
  ASSERT_TRUE(record) << record.error().Message();
  auto parser = NewProxiesParser("sub", nullptr, "", "", "", "", *record, "");
  ASSERT_TRUE(parser);
  auto proxies = (*parser)(
      "proxies: [{name: a, type: direct, n: 1}, {name: b, type: direct, n: 2},"
      " {name: c, type: direct, n: 0}]");
  // One failing entry fails the whole parse: a and b were fine, yet no shortened list comes back.
  ASSERT_FALSE(proxies);
  EXPECT_TRUE(proxies.error().Message().starts_with(R"x(proxy 2 override error: override-expr[0] ".x = (1 % .n)": )x"))
      << proxies.error().Message();
}

// HK1 is taken by the filter HK and becomes P-HK1, which the filter P- would match too. A second
// take would show up as another name in the list. US1 stays out because filters look at the name
// before the override, and US1 matches neither piece.
TEST(ProxiesParser, AnEntryRenamedByTheOverrideIsTakenOnce) {
  auto record = DecodeOverride("{additional-prefix: P-}");
  ASSERT_TRUE(record);
  // The second filter matches the new name of the entry the first filter took.
  auto parser = NewProxiesParser("sub", nullptr, "HK`P-", "", "", "", *record, "");
  ASSERT_TRUE(parser);
  auto proxies = (*parser)("proxies: [{name: HK1, type: direct}, {name: US1, type: direct}]");
  ASSERT_TRUE(proxies) << proxies.error().Message();
  EXPECT_EQ(Names(*proxies), "P-HK1");
}

// Share links of several schemes, made buildable by an override expression (the protocol
// outbounds are not part of these tests).
constexpr std::string_view kLinks =
    "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#HK%2001\n"
    "trojan://pw@t.example.com:443?sni=t.example.com#US%2001\n"
    "vless://id@v.example.com:443?security=reality&pbk=key&type=grpc#HK%2001\n"
    "wireguard://skipped@1.2.3.4:51820#WG\n"
    "hy2://pw@h.example.com:443#JP%2001\n";

// The expression saves the converted type in kind and then sets type to direct, so that an entry
// of any scheme can be built. The result follows the order of the filters, not of the list: both
// HK entries come before US 01, although US 01 stands between them in the links.
TEST(ProxiesParser, ShareLinkListsConvertFilterAndOverride) {
  auto record = DecodeOverride("{additional-suffix: ' (sub)', override-expr: ['.kind = .type | .type = \"direct\"']}");
  ASSERT_TRUE(record) << record.error().Message();
  auto parser = NewProxiesParser("sub", nullptr, "HK`US", "", "", "", *record, "");
  ASSERT_TRUE(parser);
  // The same list, base64 as subscription servers send it.
  const std::string encoded = convert::EncodeBase64(kLinks, convert::Alphabet::kStd, true);
  // Both rounds use the same parser, so a parse must leave nothing behind that changes the next
  // one. The explicit string_view gives both list elements one type, which the braced list needs,
  // and encoded outlives the view.
  for (std::string_view document : {kLinks, std::string_view(encoded)}) {
    auto proxies = (*parser)(document);
    ASSERT_TRUE(proxies) << proxies.error().Message();
    // The second HK 01 is named HK 01-01 by the converter; JP is filtered out.
    EXPECT_EQ(Names(*proxies), "HK 01 (sub),HK 01-01 (sub),US 01 (sub)");
  }
}

class ProviderSourcesTest : public TempHomeTest {
 protected:
  // Builds a provider from a YAML entry, loads it once on the runtime and returns its proxies, or
  // the error of whichever step failed.
  Result<std::vector<ProxyPtr>> Load(TestRuntime& rt, std::string_view entry) {
    auto p = ParseProxyProvider("p", Entry(entry), nullptr);
    if (!p) return Fail(std::move(p.error()));
    auto loaded = rt.Run([&] { return (*p)->Initial(); });
    // The list is copied out before Close, and the load error is looked at only after it, so a
    // provider whose load failed is closed as well.
    std::vector<ProxyPtr> proxies = (*p)->Proxies();
    if (auto base = std::dynamic_pointer_cast<BaseProvider>(*p)) (void)base->Close();
    if (!loaded) return Fail(std::move(loaded.error()));
    return proxies;
  }
};

TEST_F(ProviderSourcesTest, FileHttpAndInlineProvidersFilterAndOverride) {
  TestRuntime rt;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the provider reads it. The relative path in the entry is found under home_.
  std::ofstream(home_ + "/links.txt") << kLinks;
  const std::string record = "override: {additional-prefix: 'f-', override-expr: ['.type = \"direct\"']}";
  auto file = Load(rt, "{type: file, path: links.txt, filter: US, " + record + "}");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(Names(*file), "f-US 01");

  resource::testing::TestHttpServer server(rt, [](const TestRequest&) {
    return TestReply{.body =
                         "proxies:\n  - {name: HK 01, type: direct}\n"
                         "  - {name: HK 02, type: reject}\n  - {name: US 01, type: direct}\n"};
  });
  // US 01 falls to the name exclusion and HK 02 to the type exclusion, which leaves HK 01 for the
  // rewrite to Hong Kong 01.
  auto http = Load(rt, "{type: http, url: '" + server.Url("/sub") +
                           "', exclude-filter: US, exclude-type: reject,"
                           " override: {proxy-name: [{pattern: HK, target: Hong Kong}]}}");
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ(Names(*http), "Hong Kong 01");
  // One load makes exactly one request. The assertion also guards the index on the next line.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/sub");

  auto inline_ = Load(rt,
                      "{type: inline, payload: [{name: a, type: direct}, {name: b, type: direct}],"
                      " filter: a, override: {additional-suffix: '-1', udp: false}}");
  ASSERT_TRUE(inline_) << inline_.error().Message();
  EXPECT_EQ(Names(*inline_), "a-1");
}

TEST_F(ProviderSourcesTest, AgeArmouredDocumentsDecrypt) {
  // The shell returns nonzero when either tool is missing, and the test is then skipped rather
  // than failed.
  if (std::system("command -v age >/dev/null 2>&1 && command -v age-keygen >/dev/null 2>&1")) {
    GTEST_SKIP() << "the age and age-keygen tools are not installed";
  }
  const std::string dir = home_;
  // key.txt holds the identity, key.pub the recipient derived from it, and other.txt an unrelated
  // identity for the failing case.
  ASSERT_EQ(std::system(("cd " + dir +
                         " && age-keygen -o key.txt 2>/dev/null && "
                         "age-keygen -y -o key.pub key.txt && age-keygen -o other.txt 2>/dev/null")
                            .c_str()),
            0);
  std::ofstream(dir + "/plain.yaml") << "proxies:\n  - {name: secret, type: direct}\n";
  ASSERT_EQ(std::system(("cd " + dir + " && age -R key.pub -a -o sub.age plain.yaml").c_str()), 0);
  auto read = [&](const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The result is appended straight after the key's colon, so it opens with the block marker and
  // indents each line by four spaces. Block scalars are not allowed inside braces, which is why
  // the entries using it are written in block style.
  auto quoted = [](std::string key) {
    // A YAML block scalar keeps the identity file's lines.
    std::string out = "|\n";
    std::istringstream lines(key);
    for (std::string line; std::getline(lines, line);) out += "    " + line + "\n";
    return out;
  };
  TestRuntime rt;
  auto ok = Load(rt, "type: file\npath: sub.age\nage-secret-key: " + quoted(read("key.txt")));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(Names(*ok), "secret");

  auto wrong = Load(rt, "type: file\npath: sub.age\nage-secret-key: " + quoted(read("other.txt")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "decrypt config error: no identity matched any of the recipients");
  // Without a key the document is still recognised as encrypted and fails with its own message,
  // instead of being parsed as YAML.
  auto none = Load(rt, "{type: file, path: sub.age}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "decrypt config error: no identities found");
}

}  // namespace
}  // namespace zelk::adapter::provider
