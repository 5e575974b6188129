/*
 * Checks the binary rule-set form from both sides, using domain sets. Some tests send a set
 * through EncodeMrs and back; others assemble the header by hand with Plain, compress it with Zstd
 * and pass it to ParseDomainMrs, which allows counts, lengths and magic bytes that the encoder
 * would not write. Refusals are compared by their exact message, so rewording an error in the
 * reader breaks these tests.
 */
#include "kernel/rules/provider/mrs.h"

#include <gtest/gtest.h>

#include "kernel/rules/provider/domain_strategy.h"
#include "kernel/rules/provider/parse.h"
#include "kernel/rules/provider/test_support.h"
#include "kernel/rules/provider/zstd_source.h"

namespace zelk::rules::provider {
namespace {

using cp::RuleFormat;
using testing::MatchHost;

// Fills s in place and returns it with its own type, since the tests call WriteMrs and DumpMrs,
// which a plain rule strategy pointer does not offer.
std::shared_ptr<DomainStrategy> Domains(std::vector<std::string> entries) {
  auto s = std::make_shared<DomainStrategy>();
  RulesParseInline(entries, s);
  return s;
}

std::string BE64(int64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> shift));
  }
  return out;
}

// An uncompressed frame around a body.
std::string Plain(uint8_t behavior, int64_t count, std::string_view extra, std::string_view body,
                  std::string_view magic = kMrsMagic) {
  // The fields start at fixed offsets: magic at 0, behaviour at 4, count at 5, extra length at 13
  // and extra data at 21. RefusedContent overwrites the length by offset and depends on this.
  std::string out(magic);
  out.push_back(static_cast<char>(behavior));
  out += BE64(count) + BE64(static_cast<int64_t>(extra.size()));
  out += extra;
  out += body;
  return out;
}

std::string Zstd(std::string_view plain) { return *ZstdCompress(plain); }

// Only the strategy's own structure, without the header, so that a test can put any header in
// front of it.
std::string DomainBody(const DomainStrategy& s) {
  std::string body;
  trie::StringSink sink(body);
  EXPECT_TRUE(s.WriteMrs(sink));
  return body;
}

Result<RuleStrategyPtr> ParseDomainMrs(std::string_view content) {
  return RulesMrsParse(content, std::make_shared<DomainStrategy>());
}

TEST(Mrs, DomainRoundTrip) {
  auto src = Domains({"+.a.test", "b.test", ".c.test", "*.d.test"});
  auto file = EncodeMrs(*src);
  ASSERT_TRUE(file) << file.error().Message();
  auto back = std::make_shared<DomainStrategy>();
  auto r = RulesParse(*file, back, RuleFormat::MrsRule);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(back->Count(), 4);
  for (const char* host : {"a.test", "x.a.test", "b.test", "y.c.test", "z.d.test"}) {
    EXPECT_TRUE(MatchHost(*back, host)) << host;
  }
  // "*.d.test" stands for exactly one label, so a.b.d.test is refused although z.d.test matches.
  for (const char* host : {"x.b.test", "c.test", "d.test", "a.b.d.test", "e.test"}) {
    EXPECT_FALSE(MatchHost(*back, host)) << host;
  }
  std::vector<std::string> dumped;
  back->DumpMrs([&](const std::string& e) {
    dumped.push_back(e);
    return true;
  });
  // ".c.test" comes back as "+.c.test", which is how it is stored, yet c.test itself stays outside
  // the set. The a.test key stored along with "+.a.test" is left out. In byte order "*" comes
  // before "+", and both before letters.
  EXPECT_EQ(dumped, (std::vector<std::string>{"*.d.test", "+.a.test", "+.c.test", "b.test"}));
  std::vector<std::string> first;
  // Returning false must end the dump after the first key.
  back->DumpMrs([&](const std::string& e) {
    first.push_back(e);
    return false;
  });
  EXPECT_EQ(first.size(), 1u);
}

TEST(Mrs, ExtraDataIsSkippedAndTheCountKept) {
  auto src = Domains({"a.test"});
  const std::string body = DomainBody(*src);
  // The length is given explicitly because the data starts with a zero byte, at which a view made
  // from the bare literal would end.
  for (std::string_view extra : {std::string_view(), std::string_view("\x00\xff\x01zz", 5)}) {
    // The set holds one entry but the header says 42: the stated count is reported as it is, not
    // checked against the body.
    auto r = ParseDomainMrs(Zstd(Plain(0, 42, extra, body)));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Count(), 42);
    EXPECT_TRUE(MatchHost(**r, "a.test"));
  }
  // Frames may come one after another in the stream.
  const std::string whole = Plain(0, 1, "", body);
  // The cut after 9 bytes falls inside the count field, which covers bytes 5 to 12, so a single
  // read has to continue from one frame into the next.
  auto split = ParseDomainMrs(Zstd(whole.substr(0, 9)) + Zstd(whole.substr(9)));
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_TRUE(MatchHost(**split, "a.test"));
}

// A few kilobytes that decompress past the limit are refused once the limit is reached,
// wherever the bytes sit (here in the skipped extra data, ahead of a valid body).
TEST(Mrs, DecompressionBombIsRefused) {
  const std::string body = DomainBody(*Domains({"a.test"}));
  // The zeros alone exceed the limit by one byte, and a run of zeros compresses to very little.
  const std::string bomb = Zstd(Plain(0, 1, std::string(kMaxDecompressedSize + 1, '\0'), body));
  ASSERT_LT(bomb.size(), size_t{64} << 10);
  auto r = ParseDomainMrs(bomb);
  ASSERT_FALSE(r) << "a " << bomb.size() << "-byte bomb was accepted";
  EXPECT_EQ(r.error().Message(), fmt::format("zstd: decompressed size exceeds {} bytes", kMaxDecompressedSize));

  // Up to the limit everything is read.
  const std::string plain(1000, 'x');
  const std::string packed = Zstd(plain);  // the source reads it in place
  auto exact = ZstdSource::Open(packed, plain.size());
  ASSERT_TRUE(exact);
  std::vector<uint8_t> out(plain.size());
  EXPECT_TRUE((*exact)->ReadFull(out));
  // With a limit of 999 for 1000 bytes, opening still succeeds; the limit shows only when the data
  // is read.
  auto over = ZstdSource::Open(packed, plain.size() - 1);
  ASSERT_TRUE(over);
  EXPECT_FALSE((*over)->ReadFull(out));
}

TEST(Mrs, RefusedContent) {
  const std::string body = DomainBody(*Domains({"a.test"}));
  std::string badVersion = body;
  // The body starts with its version byte, and 2 is not accepted.
  badVersion[0] = 2;
  const std::string good = Zstd(Plain(0, 1, "", body));
  std::string huge = Plain(0, 1, "", "");
  // Claims 2^62 bytes of extra data with none following. The skip loop has to stop at the end of
  // the stream and report a short read.
  huge.replace(13, 8, BE64(int64_t{1} << 62));
  std::string negative = Plain(0, 1, "", "");
  negative.replace(13, 8, BE64(-1));
  // The two end-of-stream messages differ on purpose of the format: "EOF" when the stream ends
  // exactly where a field would start, "unexpected EOF" when it ends inside one. The short header
  // has 7 bytes, 4 of magic, 1 of behaviour and only 2 of the 8 count bytes.
  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"bad magic", Zstd(Plain(0, 1, "", body, "MRS\x02")), "invalid MrsMagic bytes"},
      {"other behaviour", Zstd(Plain(1, 1, "", body)), "invalid behavior"},
      {"body version", Zstd(Plain(0, 1, "", badVersion)), "version is invalid"},
      {"negative extra", Zstd(negative), "length is invalid"},
      {"oversize extra", Zstd(huge), "unexpected EOF"},
      {"empty body", Zstd(Plain(0, 1, "", "")), "EOF"},
      {"short header", Zstd(std::string(kMrsMagic) + std::string(3, '\0')), "unexpected EOF"},
      {"truncated stream", good.substr(0, good.size() - 4), "unexpected EOF"},
      {"not compressed", Plain(0, 1, "", body), "zstd: Unknown frame descriptor"},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = ParseDomainMrs(c.content);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
}

TEST(Mrs, WithoutSetOrForm) {
  DomainStrategy empty;
  std::string out;
  trie::StringSink sink(out);
  auto w = empty.WriteMrs(sink);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "nil domainSet");
  // EncodeMrs has written its header by the time WriteMrs fails, but it returns the error and no
  // partial file.
  auto e = EncodeMrs(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "nil domainSet");
  int n = 0;
  // The callback would raise n on its first call, so zero shows that it was not called at all.
  empty.DumpMrs([&](const std::string&) { return ++n > 0; });
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace zelk::rules::provider
