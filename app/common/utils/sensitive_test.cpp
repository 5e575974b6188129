/*
 * Pins what masking does to log lines, remote targets and web addresses. Tables of literal inputs
 * and outputs fix the wanted text first; random and typical lines are then run through both the
 * hand-written matchers and the std::regex form, which must agree. Two last tests cover size and
 * speed, and there the regex form is left out because it is slow and recurses with the length of
 * the line. The random inputs come from generators with fixed seeds, so a failure can be repeated
 * with the same standard library.
 */
#include "app/common/utils/sensitive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "app/common/utils/sensitive_regex.h"

namespace zelk::ui {
namespace {

TEST(Sensitive, MasksWhereTheUserGoesAndKeepsLocalAddresses) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"no address here", "no address here"},
      {"[DNS] resolve www.example.com error", "[DNS] resolve **** error"},
      {"[DNS] cache hit api.example.org", "[DNS] cache hit ****"},
      {"[DNS] cdn.example.net --> 203.0.113.25", "[DNS] **** --> 203.***.***.*5"},
      {"127.0.0.1 10.1.2.3 172.16.0.1 172.31.255.255 192.168.1.1",
       "127.0.0.1 10.1.2.3 172.16.0.1 172.31.255.255 192.168.1.1"},
      {"172.32.0.1 192.169.0.1", "172.***.***.*1 192.***.***.*1"},
      {"odd 999.1.1.1", "odd 999.***.***.*1"},
      {"to [2001:db8::1]:443 and [::1]", "to [2001:****:****:****]:443 and [:****:****:****]"},
      {"get https://8.8.8.8/dns-query now", "get **** now"},
      {"dial HTTPS://Example.com/a?q=1) ok", "dial ****) ok"},
      {"[TCP] 127.0.0.1:5000 --> api.example.org:443", "[TCP] 127.0.0.1:5000 --> ****:443"},
      {"file config.yaml loaded", "file **** loaded"},
      // Enumeration values are no hosts; host names of the same shape are.
      {"lifecycle AppLifecycleState.resumed", "lifecycle AppLifecycleState.resumed"},
      {"status CoreStatus.connected, mode ExternalControllerStatus.open",
       "status CoreStatus.connected, mode ExternalControllerStatus.open"},
      {"reach GitHub.com and MyShop.io and MyShop.Store", "reach **** and **** and ****"},
      {"reach Example.resumed and sub.AppLifecycleState.resumed", "reach **** and ****"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all failing rows; the streamed
  // input tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(filterSensitiveDomains(c.in), c.out) << c.in;
}

// A port counts only as one to five digits after a single colon. "host:http" therefore stays whole
// as the host, and its colon sends it to MaskIPv6, which keeps "host" and adds three masked
// groups. "2001:db8::1" has several colons and no brackets, so it has no port either. Blanks alone
// are trimmed to an empty result.
TEST(Sensitive, RemoteTargetsKeepTheirPort) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"198.51.100.7:443", "198.***.***.*7:443"},
      {"10.0.0.5:8080", "10.0.0.5:8080"},
      {"[2001:db8::1]:443", "[2001:****:****:****]:443"},
      {"2001:db8::1", "2001:****:****:****"},
      {"a.b.example.com:443", "****.****.****.com:443"},
      {"localhost", "****"},
      {"   ", ""},
      {"host:http", "host:****:****:****"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskRemoteTarget(c.in), c.out) << c.in;
}

TEST(Sensitive, UrlsAreMaskedOnlyWhenTheTextSaysHttp) {
  EXPECT_EQ(filterUrls("see http://a.example/x and HTTPS://b.example"), "see **** and ****");
  // The guard looks for lower-case "http" anywhere in the text, while the matcher behind it
  // ignores case. In the line above, the first address opens the guard for the upper-case one too;
  // here nothing does.
  EXPECT_EQ(filterUrls("HTTPS://b.example"), "HTTPS://b.example");
}

// The places where hand-written matchers could part from the expressions they replace: ports,
// queries and brackets after addresses, IPv6, e-mail, names at the line's end, word boundaries
// (digits, '_', hyphens) and Chinese text right beside a match.
TEST(Sensitive, EdgesOfEachPatternAreMaskedAsBefore) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"GET https://example.com:8443/a/b?x=1&y=%20#top done", "GET **** done"},
      {"<http://example.com/x>\"https://a.b/c\"(HtTpS://a.b/c)", "<****>\"****\"(****)"},
      {"ftp://example.com/x http:// http://", "ftp://****/x http:// http://"},
      {"xhttps://a.b/ httpshttp://x.y:1", "x**** https****"},
      {"ends with https://example.com/path", "ends with ****"},
      {"at [2001:db8:0:1::ff]:8443 and [ABCD:EF01::1] and [abc] and [1.2.3.4]",
       "at [2001:****:****:****]:8443 and [ABCD:****:****:****] and [abc] and [1.***.***.*4]"},
      {"[[::1]] [] [:] [g::1]", "[[:****:****:****]] [] [:****:****:****] [g::1]"},
      {"mail user.name@mail.example.com or a@b.cn", "mail ****@**** or a@****"},
      {"8.8.8.8:53 8.8.8.8/24 8.8.8.8_x 8.8.8.8a 1.2.3.4.5 01.002.3.4 1234.1.1.1",
       "8.***.***.*8:53 8.***.***.*8/24 8.8.8.8_x 8.8.8.8a 1.***.***.*4.5 01.***.***.*4 1234.1.1.1"},
      {"a1.2.3.4 _1.2.3.4 -1.2.3.4 10.0.0.1.8.8.8.8", "a1.2.3.4 _1.2.3.4 -1.***.***.*4 10.0.0.1.8.***.***.*8"},
      {"中文1.2.3.4中文 中文example.com中文 名字.example.com", "中文1.***.***.*4中文 中文****中文 名字.****"},
      {"a-b.example.com a--.b.com -a.com a.com- a.b-c.d a.bc-d.e", "**** a--.**** -**** ****- a.b-c.d ****-d.e"},
      {"x.c y.co v2.2x.com a.b.c1 ab.cd1 a_b.com com. a.b..com", "x.c **** **** a.b.c1 ab.cd1 a_b.com com. a.b..com"},
      {"www.example.co.uk. end", "****. end"},
      {"www.example.com", "****"},
      {"AppState.resumed AppState.resumed2 AppState.com Appstate.resumed App-State.resumed",
       "AppState.resumed AppState.resumed2 **** **** ****"},
      {"[DNS]  resolve \t a.b.c  [DNS] resolve 1.2.3.4 [DNS] x.y.z --> 1.1.1.1 [DNS] cache  hit q.r",
       "[DNS]  resolve \t ****  [DNS] resolve **** [DNS] **** --> 1.***.***.*1 [DNS] cache  hit ****"},
      {"[DNS] resolve a.b- [DNS] resolve a..b [DNS] a.b- --> [DNS] resolve.a.b --> [DNS]a.b -->",
       "[DNS] resolve ****- [DNS] resolve a..b [DNS] a.b- --> [DNS] **** --> [DNS]a.b -->"},
      {"[DNS] resolve example.com error", "[DNS] resolve **** error"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterSensitiveDomains(c.in), c.out) << c.in;
    // Holding the regex form to the same literal shows whether a failing row is a slip in the
    // matchers or a wrong expectation: in the latter case both checks fail.
    EXPECT_EQ(regex_form::filterSensitiveDomains(c.in), c.out) << "the expressions' result for " << c.in;
  }
}

// Lines of the kinds the log holds (the kernel's, the application's, the self-test's random
// text) and lines made of the pieces each pattern turns on, masked as the regular expressions
// mask them.
TEST(Sensitive, GeneratedLinesAreMaskedAsTheRegularExpressionsMaskThem) {
  // Many pieces are fragments that gain meaning only when joined, such as "http", "s" and "://",
  // or "AppLifecycleState", "." and "resumed". A new masking rule needs its trigger words here, or
  // the random lines will hardly reach it.
  static const char* kPieces[] = {
      "[DNS]", " ", "  ", "\t", "resolve", "cache", "hit", "-->", "error", "http", "HTTPS", "s", "://", "/",
      "?q=1", "#", ":", ":443", "[", "]", "::", "db8", "fe80", ".", "..", "-", "_", "@", "\"", ")", "<", ">",
      "1", "10", "127", "172", "16", "192", "168", "255", "999", "0", "8", "a", "ab", "x1", "com", "io", "Example",
      "AppLifecycleState", "resumed", "CoreStatus", "connected", "GitHub", "中", "文", "é", "www", "example", "org",
      "localhost", "a-b", "Z"};
  std::mt19937 random(20261221);
  // Both bounds are inclusive, hence the size minus one; a line has at least one piece.
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1), count(1, 24);
  for (int i = 0; i < 4000; ++i) {
    std::string line;
    for (size_t n = count(random); n > 0; --n) line += kPieces[piece(random)];
    // ASSERT stops at the first differing line, so a broken rule doesn't print thousands of
    // failures.
    ASSERT_EQ(filterSensitiveDomains(line), regex_form::filterSensitiveDomains(line)) << line;
    ASSERT_EQ(filterUrls(line), regex_form::filterUrls(line)) << line;
  }
  const std::string kernel[] = {
      "[TCP] 127.0.0.1:51234 --> www.example.com:443 match DomainSuffix(example.com) using Proxy[node-1]",
      "[UDP] 192.168.1.20:5353 --> 224.0.0.251:5353 match GeoIP(private) using DIRECT",
      "dial tcp 203.0.113.9:8443: i/o timeout; retry via [2001:db8::7]:8443",
      "fetch https://sub.example.org/api/v1/list?token=abc&x=1 failed: 403",
      "[DNS] resolve api.github.com error: no such host",
      "lifecycle AppLifecycleState.resumed, core CoreStatus.connected (GitHub.com)",
  };
  for (const auto& line : kernel) EXPECT_EQ(filterSensitiveDomains(line), regex_form::filterSensitiveDomains(line));
}

// A long line (a pasted configuration, a response body) is masked without exhausting the
// stack, and with every name in it masked.
TEST(Sensitive, LinesOf64KiBAreMasked) {
  // Long chains of labels also guard against quadratic work. In "a.a.…b" no top-level label is
  // found, and MaskHostNames then jumps to the last label; trying again from each of the 32768
  // labels would take some 500 million steps. The same chain is masked after "[DNS] resolve",
  // where a last label of one letter is enough.
  constexpr size_t k64KiB = 64 * 1024;
  auto times = [](std::string_view unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://example.com/" + std::string(k64KiB, 'a'), "****"},
      {"x " + std::string(k64KiB, 'a') + ".com", "x ****"},
      {times("a.", k64KiB / 2) + "b", times("a.", k64KiB / 2) + "b"},
      {times("a.", k64KiB / 2) + "com", "****"},
      {times("a-", k64KiB / 2) + "a.com", "****"},
      {times("a1.", k64KiB / 3) + "b2", times("a1.", k64KiB / 3) + "b2"},
      {times("example.com ", k64KiB / 12), times("**** ", k64KiB / 12)},
      {times("8.8.8.8 ", k64KiB / 8), times("8.***.***.*8 ", k64KiB / 8)},
      {times("[::1]", k64KiB / 5), times("[:****:****:****]", k64KiB / 5)},
      {times("://", k64KiB / 3), times("://", k64KiB / 3)},
      {times("中文", k64KiB / 6), times("中文", k64KiB / 6)},
      {"[DNS] resolve " + times("a.", k64KiB / 2) + "b", "[DNS] resolve ****"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filterSensitiveDomains(c.in), c.out) << c.in.substr(0, 40);
  }
}

// A burst of log lines: the self-test's thousand lines of random text and a thousand of the
// kernel's connection lines, masked on the main loop as they come. Before the hand-written
// matchers this took seconds under the sanitizers (about 1 ms a line); the bound leaves a loaded
// two-core machine twenty times the time it takes alone.
TEST(Sensitive, ABurstOfTwoThousandLinesIsMaskedWithinASecond) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> length(20, 200), coin(0, 1), ascii(0, 61), cjk(0x4E00, 0x9FA5);
  static constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    // The random lines hold neither a dot nor a colon, so no pass can change them, and "[12]"
    // without a colon is not taken for IPv6. The count of exactly 1000 below depends on this.
    std::string line = "[" + std::to_string(i) + "]";
    for (int n = length(random); n > 0; --n) {
      if (coin(random)) {
        line += kAlphanumeric[ascii(random)];
      } else {
        const auto u = static_cast<char32_t>(cjk(random));  // three bytes of UTF-8
        // Three-byte UTF-8 takes 4, 6 and 6 bits: U+4E2D gives E4 B8 AD. The whole range drawn
        // from fits this form.
        line += static_cast<char>(0xE0 | (u >> 12));
        line += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        line += static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    lines.push_back(std::move(line));
    lines.push_back("[TCP] 127.0.0.1:" + std::to_string(40000 + i) + " --> cdn" + std::to_string(i) +
                    ".example.com:443 match RuleSet(proxy) using Pick[spare]");
  }
  size_t masked = 0;
  // The clock starts after the lines are built, so only masking and the comparison are timed.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& line : lines) masked += filterSensitiveDomains(line) != line;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(masked, 1000u) << "every connection line names its host";
  EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
}  // namespace zelk::ui
