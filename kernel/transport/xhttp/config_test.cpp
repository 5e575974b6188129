/*
 * Exercises the transport's settings and helpers without opening a connection, from range parsing
 * to padding and browser-like headers. Round trips let the reading half check the writing half, as
 * when session data put into a request is extracted again with the same settings. Expected error
 * texts are compared in full, so rewording a message breaks these tests. Random results are
 * checked by bounds, length or alphabet instead of exact values.
 */
#include "kernel/transport/xhttp/config.h"

#include <gtest/gtest.h>

#include "kernel/transport/xhttp/browser.h"
#include "kernel/transport/xhttp/padding.h"

namespace zelk::xhttp {
namespace {

// Blank text falls back to the default, which uses the same syntax, and a single number gives
// equal ends, so 5 becomes 5 to 5. Reversed ends, a third part, a leading minus and letters are
// refused.
TEST(XHTTPRange, ParsesAndRefuses) {
  struct Case {
    std::string text, def;
    std::optional<Range> want;
  };
  std::vector<Case> cases = {
      {"  20 - 80  ", "1", Range{20, 80}}, {"5", "1", Range{5, 5}},     {"", "100-1000", Range{100, 1000}},
      {"   ", "30", Range{30, 30}},        {"10-5", "1", std::nullopt}, {"1-2-3", "1", std::nullopt},
      {"-5", "1", std::nullopt},           {"x", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.def);
    if (c.want) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_EQ(ParseRange("10-5", "1").error().Message(), "invalid range: 10-5");
  // The values are random, so this loop can catch a draw outside the range but cannot prove there
  // is none.
  for (int i = 0; i < 100; ++i) {
    auto v = Range{3, 9}.Rand();
    EXPECT_TRUE(v >= 3 && v <= 9);
  }
}

TEST(XHTTPConfig, LimitsAndTheirMessages) {
  Config c;
  EXPECT_EQ(*c.GetNormalizedXPaddingBytes(), (Range{100, 1000}));
  EXPECT_EQ(*c.GetNormalizedScMaxBufferedPosts(), (Range{30, 30}));
  c.ScMaxEachPostBytes = "0";
  EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().error().Message(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  c.XPaddingBytes = "9-1";
  EXPECT_EQ(c.GetNormalizedXPaddingBytes().error().Message(), "invalid x-padding-bytes: invalid range: 9-1");
  struct Chunk {
    std::string size, placement;
    Range want;
  };
  // Both ends are raised to at least 64: 10-20 becomes 64-64, while 10-100 keeps its upper end.
  // With no size given, the default depends on where upload data travels.
  for (const auto& k : std::vector<Chunk>{{"10-20", "", {64, 64}},
                                          {"10-100", "", {64, 100}},
                                          {"", "header", {3072, 4096}},
                                          {"", "cookie", {2048, 3072}},
                                          {"", "body", {1000000, 1000000}}}) {
    // A new record per row, because c already holds values that are refused.
    Config d;
    d.UplinkChunkSize = k.size;
    d.UplinkDataPlacement = k.placement;
    EXPECT_EQ(*d.GetNormalizedUplinkChunkSize(), k.want) << k.size << "/" << k.placement;
  }
}

// With the default placement the path ends in a slash, ready for ids to be appended; with both
// values in the query the slash is dropped. Default key names follow the placement too, x_session
// in a query and X-Session in a header, until an explicit key replaces them.
TEST(XHTTPConfig, PathsAndKeys) {
  Config c;
  c.Path = "abc";
  EXPECT_EQ(c.NormalizedPath(), "/abc/");
  c.SessionPlacement = c.SeqPlacement = "query";
  EXPECT_EQ(c.NormalizedPath(), "/abc");
  EXPECT_EQ(c.GetNormalizedSessionKey(), "x_session");
  EXPECT_EQ(c.GetNormalizedSeqKey(), "x_seq");
  c.SessionPlacement = c.SeqPlacement = "header";
  EXPECT_EQ(c.GetNormalizedSessionKey(), "X-Session");
  EXPECT_EQ(c.GetNormalizedSeqKey(), "X-Seq");
  c.SessionKey = "sid";
  EXPECT_EQ(c.GetNormalizedSessionKey(), "sid");
  EXPECT_EQ(Config{}.NormalizedPath(), "/");
}

// Writes the session id and sequence under mixed placements and reads them back with the same
// record. In the last row both share the query string, so their default keys must differ.
TEST(XHTTPConfig, MetaTravelsAndComesBack) {
  struct Case {
    std::string session, seq;
  };
  for (const auto& p : std::vector<Case>{
           {"path", "path"}, {"header", "path"}, {"query", "cookie"}, {"cookie", "header"}, {"query", "query"}}) {
    Config c;
    c.Path = "/base";
    c.SessionPlacement = p.session;
    c.SeqPlacement = p.seq;
    Request req;
    req.Url.Path = c.NormalizedPath();
    c.ApplyMetaToRequest(req, "S1", "7");
    if (p.session == "path" && p.seq == "path") EXPECT_EQ(req.Url.Path, "/base/S1/7");
    auto [session, seq] = c.ExtractMetaFromRequest(req, c.NormalizedPath());
    EXPECT_EQ(session, "S1") << p.session << "/" << p.seq;
    EXPECT_EQ(seq, "7") << p.session << "/" << p.seq;
  }
}

TEST(XHTTPConfig, PayloadInHeaderChunks) {
  Config c;
  c.UplinkDataKey = "Data";
  // Equal range ends fix the piece size. Ten bytes become 14 base64 characters without padding,
  // which fit one piece, so Data-1 stays unset.
  auto h = c.GetRequestHeaderWithPayload("0123456789", Range{64, 64});
  EXPECT_EQ(HeaderGet(h, "Data-0").size(), 14u);
  EXPECT_TRUE(HeaderGet(h, "Data-1").empty());
  // Cookie names join key and index with an underscore where headers use a dash. Six full pieces
  // take 384 characters, leaving 16 for the seventh.
  auto cookies = c.GetRequestCookiesWithPayload(std::string(300, 'z'), Range{64, 64});
  ASSERT_EQ(cookies.size(), 7u);  // 400 characters in pieces of 64
  EXPECT_EQ(cookies[6].Name, "Data_6");
}

TEST(XHTTPConfig, GrpcContentTypeOnStreamedUploadsOnly) {
  Config c;
  Request upload;
  upload.Body = std::string("x");
  ASSERT_TRUE(c.FillStreamRequest(upload, "s"));
  EXPECT_EQ(HeaderGet(upload.Headers, "Content-Type"), "application/grpc");
  Request download;
  ASSERT_TRUE(c.FillStreamRequest(download, "s"));
  EXPECT_TRUE(HeaderGet(download.Headers, "Content-Type").empty());
  Request post;
  ASSERT_TRUE(c.FillPacketRequest(post, "s", "0", "payload"));
  EXPECT_TRUE(HeaderGet(post.Headers, "Content-Type").empty());
  c.NoGRPCHeader = true;
  // Refilling the same request must also clear the content type left by the first fill, so the
  // fill cannot just add to the existing headers.
  ASSERT_TRUE(c.FillStreamRequest(upload, "s"));
  EXPECT_TRUE(HeaderGet(upload.Headers, "Content-Type").empty());
}

TEST(XHTTPConfig, CrossOriginReplyHeaders) {
  Config c;
  Header reply;
  c.WriteResponseHeader(reply, "OPTIONS", {});
  EXPECT_EQ(HeaderGet(reply, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(HeaderGet(reply, "Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(HeaderGet(reply, "Access-Control-Allow-Headers"), "*");
  EXPECT_TRUE(HeaderGet(reply, "Access-Control-Allow-Credentials").empty());
  // With cookies in use the reply must allow credentials, and browsers reject the wildcard origin
  // in that case, so the caller's Origin is echoed.
  c.SeqPlacement = "cookie";
  Header withOrigin;
  c.WriteResponseHeader(withOrigin, "POST", {{"Origin", {"https://a.test"}}});
  EXPECT_EQ(HeaderGet(withOrigin, "Access-Control-Allow-Origin"), "https://a.test");
  EXPECT_EQ(HeaderGet(withOrigin, "Access-Control-Allow-Credentials"), "true");
}

TEST(XHTTPConfig, SessionIDGenerators) {
  Config c;
  auto hex = c.GetGenerateSessionID();
  ASSERT_TRUE(hex);
  EXPECT_EQ((*hex)().size(), 32u);
  c.SessionTable = "uuid";
  EXPECT_EQ((*c.GetGenerateSessionID())().size(), 36u);
  c.SessionTable = "number";
  // Ten digits at length 9 allow 10^9 ids and are refused; length 10 allows 10^10 and passes.
  c.SessionLength = "9";
  EXPECT_EQ(c.GetGenerateSessionID().error().Message(), "session-table or session-length is too small");
  c.SessionLength = "10";
  auto digits = c.GetGenerateSessionID();
  ASSERT_TRUE(digits);
  auto id = (*digits)();
  EXPECT_EQ(id.size(), 10u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  // The two escaped bytes form one non-ASCII letter in UTF-8, and the x after them ends the escape
  // because it is no hex digit. At length 16 this table is not too small, so the ASCII rule is
  // what refuses it.
  c.SessionTable = "ab\xc3\xa9xyzABCDEFGH";
  c.SessionLength = "16";
  EXPECT_EQ(c.GetGenerateSessionID().error().Message(), "session-table must contain only ASCII characters");
}

TEST(XHTTPReuseConfig, AbsentRecordGivesZeroRanges) {
  auto m = ResolveManagerConfig(nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, Range{});
  ReuseConfig r;
  r.HMaxReusableSecs = "5-1";
  EXPECT_EQ(ResolveEntryConfig(&r).error().Message(), "invalid h-max-reusable-secs: invalid range: 5-1");
}

TEST(XHTTPPadding, TokensAndValidation) {
  // The target is a Huffman-coded size in bytes, not a character count, and the generator may miss
  // it by up to two.
  auto token = GenerateTokenishPaddingBase62(100);
  EXPECT_LE(std::llabs(HuffmanSize(token) - 100), 2);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  Config c;
  EXPECT_TRUE(IsPaddingValid(c, std::string(100, 'X'), 100, 1000, ""));
  EXPECT_FALSE(IsPaddingValid(c, std::string(99, 'X'), 100, 1000, ""));
  EXPECT_FALSE(IsPaddingValid(c, "", 0, 1000, ""));
  // 156 characters of 5 bits are 98 coded bytes, 150 are 94.
  EXPECT_TRUE(IsPaddingValid(c, std::string(156, 'a'), 100, 1000, "tokenish"));
  // Against a minimum of 100, 98 passes and 94 does not, so token sizes get some slack that plain
  // padding does not.
  EXPECT_FALSE(IsPaddingValid(c, std::string(150, 'a'), 100, 1000, "tokenish"));
  EXPECT_TRUE(GeneratePadding("", 0).empty());
}

TEST(XHTTPPadding, RefererWinsWithoutObfuscation) {
  Config c;
  Request req;
  req.Url.RawQuery = "x_padding=short";
  req.Headers["Referer"] = {"https://h.test/p?x_padding=" + std::string(120, 'X')};
  EXPECT_EQ(ExtractXPaddingFromRequest(c, req, false).size(), 120u);
  // The default request description puts it there.
  Request filled;
  filled.Url.Host = "h.test";
  filled.Url.Path = "/p";
  ASSERT_TRUE(c.FillStreamRequest(filled, ""));
  auto pad = ExtractXPaddingFromRequest(c, filled, false);
  EXPECT_TRUE(IsPaddingValid(c, pad, 100, 1000, ""));
}

TEST(XHTTPBrowser, VersionsFollowTheCalendar) {
  const int64_t day0 = 20466;  // 2026-01-13
  EXPECT_EQ(ChromeVersionAt(day0, 0), 143);
  EXPECT_EQ(ChromeVersionAt(day0 + 1, 0), 144);
  EXPECT_EQ(ChromeVersionAt(day0 + 70, 0), 145);
  // The second argument takes the place of a random draw: on the same day 0 gives 145 and a value
  // near 1 gives 143, two versions behind.
  EXPECT_EQ(ChromeVersionAt(day0 + 70, 0.9999), 143);
  EXPECT_EQ(getGreasedChUa(144, "chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  // The index never passes the table, also just before an anchor.
  for (int64_t t = 1'700'000'000; t < 1'800'000'000; t += 86400 * 7) {
    auto v = SafariVersionAt(t, 2025, 0.99);
    EXPECT_FALSE(v.empty());
  }
}

TEST(XHTTPBrowser, HeaderSetsByUserAgent) {
  Header chrome;
  TryDefaultHeadersWith(chrome, "fetch");
  EXPECT_NE(HeaderGet(chrome, "User-Agent").find("Chrome/"), std::string::npos);
  EXPECT_EQ(chrome["Sec-CH-UA-Mobile"], std::vector<std::string>{"?0"});
  EXPECT_EQ(HeaderGet(chrome, "Sec-Fetch-Mode"), "cors");
  Header curl{{"User-Agent", {"curl"}}};
  TryDefaultHeadersWith(curl, "fetch");
  EXPECT_TRUE(HeaderGet(curl, "User-Agent").starts_with("curl/8."));
  EXPECT_TRUE(HeaderGet(curl, "Sec-Fetch-Mode").empty());
  Header priority{{"User-Agent", {"chrome"}}, {"Priority", {"u=0"}}};
  TryDefaultHeadersWith(priority, "fetch");
  EXPECT_EQ(HeaderGet(priority, "Priority"), "u=0");
  // An unknown user agent is taken literally and nothing is added, so the single entry stays
  // alone.
  Header literal{{"User-Agent", {"MyAgent/1"}}};
  TryDefaultHeadersWith(literal, "fetch");
  EXPECT_EQ(literal.size(), 1u);
  Header keyword{{"User-Agent", {std::string(kDefaultClientKeyword)}}};
  TryDefaultHeadersWith(keyword, "fetch");
  EXPECT_FALSE(keyword.contains("User-Agent"));
}

}  // namespace
}  // namespace zelk::xhttp
