// What one Sudoku connection needs on either side: key, record cipher, grid tables, padding,
// the HTTP disguise and the multiplex choice, with its validation and the derivation of the
// key seed (the AEAD seed) from the key a user configures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/transport/sudoku/obfs/sudoku/table.h"

namespace zelk::sudoku {

struct ProtocolConfig {
  std::string ServerAddress;
  std::string Key;
  std::string AEADMethod = "chacha20-poly1305";
  TablePtr Table;
  std::vector<TablePtr> Tables;
  int PaddingMin = 10;
  int PaddingMax = 30;
  bool EnablePureDownlink = true;
  std::string TargetAddress;
  int HandshakeTimeoutSeconds = 5;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode = "legacy";
  bool HTTPMaskTLSEnabled = false;
  std::string HTTPMaskHost;
  std::string HTTPMaskPathRoot;
  std::string Multiplex = "off";
  std::string HTTPMaskMultiplex;

  Result<void> Validate() const;
  Result<void> ValidateClient() const;
  // Tables when not empty, else Table when set, else none.
  std::vector<TablePtr> tableCandidates() const;
};

inline ProtocolConfig DefaultConfig() { return ProtocolConfig{}; }

Result<std::string> NormalizeMultiplexMode(std::string_view mode);
std::string MultiplexMode(const ProtocolConfig* c);
inline bool SessionMuxEnabled(const ProtocolConfig* c) { return MultiplexMode(c) == "on"; }
Result<std::string> NormalizeTableType(std::string_view tableType);

inline int DerefInt(const std::optional<int>& v, int def) { return v ? *v : def; }
inline bool DerefBool(const std::optional<bool>& v, bool def) { return v ? *v : def; }
std::pair<int, int> ResolvePadding(const std::optional<int>& min, const std::optional<int>& max, int defMin,
                                   int defMax);

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                          std::string_view customTable,
                                                          const std::vector<std::string>& customTables);
inline Result<std::vector<TablePtr>> NewClientTablesWithCustomPatterns(std::string_view seed,
                                                                       std::string_view tableType,
                                                                       std::string_view customTable,
                                                                       const std::vector<std::string>& customTables) {
  return NewTablesWithCustomPatterns(seed, tableType, customTable, customTables);
}
Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(std::string_view seed, std::string_view tableType,
                                                                std::string_view customTable,
                                                                const std::vector<std::string>& customTables);

// The seed of the tables, the pre-shared record keys and the tunnel key. A private key in hex
// (one scalar, or two that sum to it) and its public point give the same seed.
std::string ClientAEADSeed(std::string_view key);
std::string ServerAEADSeed(std::string_view key);

}  // namespace zelk::sudoku
