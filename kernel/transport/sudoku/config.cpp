/*
 * Validates the settings of a connection, normalizes their text values and derives the tables and
 * key seed from what the user configured. Validate only checks: it normalizes copies for
 * comparison and leaves the stored strings as they were, so code that uses a mode must normalize
 * it again, as MultiplexMode does. The table builders for both sides share one pattern list and
 * one construction loop, with the server side adding a pattern in some cases.
 */
#include "kernel/transport/sudoku/config.h"

#include <cctype>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/sudoku/crypto/record.h"
#include "kernel/transport/sudoku/obfs/sudoku/text.h"

namespace zelk::sudoku {
namespace {}  // namespace

std::vector<TablePtr> ProtocolConfig::tableCandidates() const {
  if (!Tables.empty()) return Tables;
  if (Table) return {Table};
  return {};
}

// Case and outer spaces are ignored, so " ON " gives "on", and a blank value means "off". The
// error quotes the text as the user wrote it.
Result<std::string> NormalizeMultiplexMode(std::string_view mode) {
  const std::string m = LowerASCII(TrimSpace(mode));
  if (m.empty() || m == "off") return std::string("off");
  if (m == "on" || m == "auto") return m;
  return Failf("{}, must be one of: off, auto, on", utils::Quote(mode));
}

// The first setting that is not blank decides, with HTTPMaskMultiplex ahead of Multiplex: "off" in
// the former wins over "on" in the latter. An invalid value there gives "off" and does not fall
// through to the other setting.
std::string MultiplexMode(const ProtocolConfig* c) {
  if (c == nullptr) return "off";
  for (const std::string* v : {&c->HTTPMaskMultiplex, &c->Multiplex}) {
    if (TrimSpace(*v).empty()) continue;
    auto m = NormalizeMultiplexMode(*v);
    return m ? *m : "off";
  }
  return "off";
}

Result<std::string> NormalizeTableType(std::string_view tableType) {
  auto m = NormalizeASCIIMode(tableType);
  if (!m) {
    return Fail(
        Error("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii"));
  }
  return m;
}

// Stops at the first broken rule, so just one problem is reported at a time. AEADMethod has to
// match exactly, while the HTTP mask mode is compared trimmed and in lower case.
Result<void> ProtocolConfig::Validate() const {
  if (!Table && Tables.empty()) return Fail(Error("table cannot be nil (or provide tables)"));
  for (size_t i = 0; i < Tables.size(); ++i)
    if (!Tables[i]) return Failf("tables[{}] cannot be nil", i);
  if (Key.empty()) return Fail(Error("key cannot be empty"));
  if (AEADMethod != "none" && AEADMethod != "aes-128-gcm" && AEADMethod != "chacha20-poly1305") {
    return Failf("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", AEADMethod);
  }
  if (PaddingMin < 0 || PaddingMin > 100) return Failf("padding-min must be between 0 and 100, got {}", PaddingMin);
  if (PaddingMax < 0 || PaddingMax > 100) return Failf("padding-max must be between 0 and 100, got {}", PaddingMax);
  if (PaddingMax < PaddingMin) return Failf("padding-max ({}) must be >= padding-min ({})", PaddingMax, PaddingMin);
  if (HandshakeTimeoutSeconds < 0) return Failf("handshake-timeout must be >= 0, got {}", HandshakeTimeoutSeconds);
  const std::string mode = LowerASCII(TrimSpace(HTTPMaskMode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" && mode != "ws") {
    return Failf("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", HTTPMaskMode);
  }
  std::string_view root = TrimSpace(HTTPMaskPathRoot);
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // Outer slashes are dropped, so "/api/" passes as "api", while "a/b" is refused for its inner
    // slash and "/" because nothing is left. A blank root skips these checks.
    if (root.empty() || root.find('/') != std::string_view::npos) {
      return Fail(Error("invalid http-mask-path-root: must be a single path segment"));
    }
    for (char c : root) {
      // The cast matters because isalnum is undefined for negative values, which a plain char
      // above 127 can be.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
        return Failf("invalid http-mask-path-root: contains invalid character '{}'", c);
      }
    }
  }
  if (auto r = NormalizeMultiplexMode(Multiplex); !r) return Failf("invalid multiplex: {}", r.error());
  if (auto r = NormalizeMultiplexMode(HTTPMaskMultiplex); !r)
    return Failf("invalid http-mask-multiplex: {}", r.error());
  return {};
}

Result<void> ProtocolConfig::ValidateClient() const {
  if (auto r = Validate(); !r) return r;
  if (ServerAddress.empty()) return Fail(Error("server address cannot be empty"));
  if (TargetAddress.empty()) return Fail(Error("target address cannot be empty"));
  return {};
}

// When just one bound is given, the default for the other is moved to meet it. With defaults 10
// and 30, a lone max of 5 gives 5 and 5, and a lone min of 40 gives 40 and 40. Two given bounds
// are returned untouched, even if inverted, and Validate refuses such a pair.
std::pair<int, int> ResolvePadding(const std::optional<int>& min, const std::optional<int>& max, int defMin,
                                   int defMax) {
  int lo = min.value_or(defMin), hi = max.value_or(defMax);
  if (!min && max && hi < lo) lo = hi;
  if (min && !max && hi < lo) hi = lo;
  return {lo, hi};
}

namespace {
// The list wins over the single pattern. The result always has at least one entry, which lets the
// server builder call front() without a check.
std::vector<std::string> PatternList(std::string_view customTable, const std::vector<std::string>& customTables) {
  if (!customTables.empty()) return customTables;
  if (!TrimSpace(customTable).empty()) return {std::string(customTable)};
  return {""};
}
}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables) {
  // Parsed just for its error, so a bad table type fails before any table is built.
  if (auto m = ParseASCIIMode(tableType); !m) return Fail(std::move(m.error()));
  std::vector<TablePtr> out;
  // Tables come out in pattern order, and one pattern that fails drops the whole result.
  for (const std::string& p : PatternList(customTable, customTables)) {
    auto t = NewTableWithCustom(seed, tableType, TrimSpace(p));
    if (!t) return Fail(std::move(t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables) {
  auto mode = ParseASCIIMode(tableType);
  if (!mode) return Fail(std::move(mode.error()));
  std::vector<std::string> patterns = PatternList(customTable, customTables);
  // With an entropy uplink, patterns "a" and "b" become "", "a" and "b", so the table built
  // without a custom pattern comes first. A blank first pattern already has that effect, so
  // nothing is added.
  if (mode->uplink == Preference::kEntropy && !TrimSpace(patterns.front()).empty())
    patterns.insert(patterns.begin(), "");
  return NewTablesWithCustomPatterns(seed, tableType, "", patterns);
}

std::string ClientAEADSeed(std::string_view key) {
  const std::string_view k = TrimSpace(key);
  if (k.empty()) return {};
  if (!IsEvenHex(k)) return std::string(k);
  auto raw = utils::DecodeHex(k);
  if (!raw) return std::string(k);
  // 32 bytes can be either a public point or a private scalar, so the point reading is tried first
  // and the scalar one only if decoding fails. A 64-byte key goes straight to recovering the
  // public key. Either way the seed is the encoded point, and input that fits neither form is used
  // as trimmed text.
  if (raw->size() == 32) {
    if (auto p = DecodePoint(*raw)) return EncodePoint(*p);
  }
  if (raw->size() == 32 || raw->size() == 64) {
    if (auto p = RecoverPublicKey(k)) return EncodePoint(*p);
  }
  return std::string(k);
}

std::string ServerAEADSeed(std::string_view key) {
  // The point form is tried first by ClientAEADSeed too, so the two agree on every input.
  return ClientAEADSeed(key);
}

}  // namespace zelk::sudoku
