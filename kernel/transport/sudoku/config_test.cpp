/*
 * Checks the settings of a Sudoku connection without opening one: validation and its messages, the
 * choice of multiplex mode and tables, padding ranges, and the seed derived from each form of key.
 * Valid() builds a configuration that passes, and the validation cases edit a fresh copy of it, so
 * a failure points at the edited field. Messages are compared in full, so changing their wording
 * or the order of the checks shows up here. The seed test computes its expected values with the
 * point helpers declared in the record header.
 */
#include "kernel/transport/sudoku/config.h"

#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/sudoku/crypto/record.h"

namespace zelk::sudoku {
namespace {

// Starts from the defaults and adds a key and a table, since validation refuses a configuration
// that lacks either. The dereference takes for granted that this table can be built.
ProtocolConfig Valid() {
  ProtocolConfig c = DefaultConfig();
  c.Key = "k";
  c.Table = *NewTableWithCustom("k", "prefer_ascii", "");
  return c;
}

TEST(SudokuConfig, ValidationOrderAndMessages) {
  struct Case {
    const char* name;
    std::function<void(ProtocolConfig&)> edit;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"defaults", [](ProtocolConfig&) {}, nullptr},
      {"no table", [](ProtocolConfig& c) { c.Table = nullptr; }, "table cannot be nil (or provide tables)"},
      {"nil entry",
       [](ProtocolConfig& c) {
         // The good entry comes first, so the message must carry the zero-based index of the null
         // one, 1, and not merely say that some entry is null.
         c.Tables = {c.Table, nullptr};
       },
       "tables[1] cannot be nil"},
      {"no key", [](ProtocolConfig& c) { c.Key = ""; }, "key cannot be empty"},
      {"aead", [](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"min -1", [](ProtocolConfig& c) { c.PaddingMin = -1; }, "padding-min must be between 0 and 100, got -1"},
      {"max 101", [](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {"inverted", [](ProtocolConfig& c) { c.PaddingMin = 40, c.PaddingMax = 20; },
       "padding-max (20) must be >= padding-min (40)"},
      {"timeout", [](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {"mode", [](ProtocolConfig& c) { c.HTTPMaskMode = "grpc"; },
       "invalid http-mask-mode: grpc, must be one of: legacy, stream, poll, auto, ws"},
      {"mode spaced", [](ProtocolConfig& c) { c.HTTPMaskMode = " Stream "; }, nullptr},
      {"root ok", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/api/"; }, nullptr},
      {"root a/b", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"root /", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"root a.b", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {"multiplex", [](ProtocolConfig& c) { c.Multiplex = "sometimes"; },
       "invalid multiplex: \"sometimes\", must be one of: off, auto, on"},
      {"mask multiplex", [](ProtocolConfig& c) { c.Multiplex = "on", c.HTTPMaskMultiplex = "maybe"; },
       "invalid http-mask-multiplex: \"maybe\", must be one of: off, auto, on"},
  };
  // Building the configuration anew for each case keeps one edit from leaking into the next.
  for (const auto& k : cases) {
    ProtocolConfig c = Valid();
    k.edit(c);
    auto r = c.Validate();
    if (k.error == nullptr) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().Message();
    } else {
      // ASSERT rather than EXPECT, because r.error() on the next line is meaningful only when
      // validation has failed.
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().Message(), k.error) << k.name;
    }
  }
  // ValidateClient asks for more than Validate: the configuration that passes above still lacks a
  // server address, and once that is set the target address is the next thing reported.
  ProtocolConfig c = Valid();
  EXPECT_EQ(c.ValidateClient().error().Message(), "server address cannot be empty");
  c.ServerAddress = "h:1";
  EXPECT_EQ(c.ValidateClient().error().Message(), "target address cannot be empty");
}

TEST(SudokuConfig, MultiplexModeAndCandidates) {
  ProtocolConfig c = Valid();
  EXPECT_EQ(MultiplexMode(nullptr), "off");
  c.Multiplex = "on";
  c.HTTPMaskMultiplex = "maybe";
  EXPECT_EQ(MultiplexMode(&c), "off");  // the first non-blank decides, even when it is wrong
  // Surrounding blanks and letter case are dropped before the comparison.
  c.HTTPMaskMultiplex = " AUTO ";
  EXPECT_EQ(MultiplexMode(&c), "auto");
  // With the HTTP mask field blank the general field decides again, and it still holds "on" from
  // above.
  c.HTTPMaskMultiplex = "";
  EXPECT_TRUE(SessionMuxEnabled(&c));
  auto two = *NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xxppvvvv", "ppxxvvvv"});
  // Table is still set by Valid(), yet only the two entries of Tables come back: a filled list
  // takes the place of the single table.
  c.Tables = two;
  auto cand = c.tableCandidates();
  ASSERT_EQ(cand.size(), 2u);
  EXPECT_EQ(cand[0], two[0]);
}

TEST(SudokuConfig, PaddingAndTableSets) {
  using P = std::pair<int, int>;
  // The last two arguments are the default bounds, 10 and 30. A given maximum of 5 lies below the
  // default minimum, so the minimum is pulled down to 5; on the next line a given minimum of 40
  // pushes the maximum up in the same way.
  EXPECT_EQ(ResolvePadding(std::nullopt, 5, 10, 30), P(5, 5));
  EXPECT_EQ(ResolvePadding(40, std::nullopt, 10, 30), P(40, 40));
  EXPECT_EQ(ResolvePadding(20, std::nullopt, 10, 30), P(20, 30));
  EXPECT_EQ(ResolvePadding(std::nullopt, std::nullopt, 10, 30), P(10, 30));
  // When both bounds are given they are kept even if inverted; refusing 40 and 20 is left to
  // Validate.
  EXPECT_EQ(ResolvePadding(40, 20, 10, 30), P(40, 20));
  const std::vector<std::string> two = {"xxppvvvv", "vvppxxvv"};
  // For prefer_entropy the server set holds one table more than the client set; for prefer_ascii
  // both hold just the two patterns.
  EXPECT_EQ(NewServerTablesWithCustomPatterns("s", "prefer_entropy", "", two)->size(), 3u);
  EXPECT_EQ(NewClientTablesWithCustomPatterns("s", "prefer_entropy", "", two)->size(), 2u);
  EXPECT_EQ(NewServerTablesWithCustomPatterns("s", "prefer_ascii", "", two)->size(), 2u);
  EXPECT_EQ(NewClientTablesWithCustomPatterns("s", "prefer_ascii", "", two)->size(), 2u);
  auto server = *NewServerTablesWithCustomPatterns("s", "prefer_entropy", "", two);
  // The extra table is the plain entropy one and comes first, which puts the second custom pattern
  // at index 2.
  EXPECT_EQ(server[0]->layout->name, "entropy");
  EXPECT_EQ(server[2]->layout->name, "custom(vvppxxvv)");
  // One malformed pattern fails the whole set, even after a good one.
  auto bad = NewTablesWithCustomPatterns("s", "prefer_entropy", "", {"xxppvvvv", "xxx"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "custom table must have 8 symbols, got 3");
  EXPECT_EQ(NormalizeTableType("bogus").error().Message(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  EXPECT_EQ(*NormalizeTableType("UP_ascii_down_entropy"), "up_ascii_down_entropy");
}

TEST(SudokuConfig, SeedsOfKeyForms) {
  EXPECT_EQ(ClientAEADSeed("   "), "");
  EXPECT_EQ(ClientAEADSeed(" plain text "), "plain text");
  // An odd number of hex digits cannot form whole bytes, so the string is taken as plain text.
  const std::string hex63(63, 'a');
  EXPECT_EQ(ClientAEADSeed(hex63), hex63);
  // A private scalar, its split form and its public point share one seed.
  const std::string priv = "0500000000000000000000000000000000000000000000000000000000000000";
  // Scalars are little-endian, so the value sits in the first byte: 2 + 3 gives the 5 of the
  // private key above.
  const std::string r = "0200000000000000000000000000000000000000000000000000000000000000";
  const std::string k = "0300000000000000000000000000000000000000000000000000000000000000";
  const std::string pub = EncodePoint(*RecoverPublicKey(priv));
  // 05 00.. encodes y = 5: a point or not decides which form it is taken as; the split form
  // is unambiguous.
  EXPECT_EQ(ClientAEADSeed(r + k), pub);
  EXPECT_EQ(ServerAEADSeed(pub), pub);
  // Hex is read in either case, but the seed is written in lowercase, so both spellings must give
  // the same result.
  std::string upper = pub;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ClientAEADSeed(upper), pub);
  // The base point's encoding is also a canonical scalar: it is taken as a point.
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  EXPECT_EQ(ClientAEADSeed(base), base);
}

}  // namespace
}  // namespace zelk::sudoku
