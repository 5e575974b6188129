// The typed Sudoku inbound "sudoku": one Sudoku server per address of the entry's port list,
// all from one server record; the HTTP disguise, its tunnel modes and the fallback as the
// server serves them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

// Nested form of the HTTP mask settings, which ServerRecord lays over the flat fields of
// SudokuOption.
struct SudokuHTTPMaskOptions {
  // Replaces disable-http-mask whenever the mapping is present, even at its default of false.
  bool Disable = false;
  std::string Mode;
  // Trimmed before it is tested, so a value of two spaces counts as empty and leaves the flat
  // path-root in force.
  std::string PathRoot;

  static constexpr std::string_view kTypeName = "SudokuHTTPMaskOptions";
  static constexpr auto kFields =
      structure::Fields(structure::Field("disable", &SudokuHTTPMaskOptions::Disable, structure::kOmitEmpty),
                        structure::Field("mode", &SudokuHTTPMaskOptions::Mode, structure::kOmitEmpty),
                        structure::Field("path-root", &SudokuHTTPMaskOptions::PathRoot, structure::kOmitEmpty));
  friend bool operator==(const SudokuHTTPMaskOptions&, const SudokuHTTPMaskOptions&) = default;
};

struct SudokuOption : BaseOption {
  // Has no kOmitEmpty in kFields: the decoder refuses an entry that lacks the key, while an empty
  // string passes the decoder and is refused by NewSudoku.
  std::string Key;
  std::string AEADMethod;
  // Unset and 0 stay distinct. The optional numbers and flags go into the server record as they
  // are, with no default filled in on the way.
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<int> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  // Loses its surrounding white space when copied into the server record, as Fallback does.
  std::string PathRoot;
  std::string Fallback;
  // Unset leaves the flat mask fields as they are; an empty mapping is already set and so resets
  // DisableHTTPMask to false.
  std::optional<SudokuHTTPMaskOptions> HTTPMask;
  // Passed to the server record without being looked into here.
  structure::Value MuxOption;

  static constexpr std::string_view kTypeName = "SudokuOption";
  // Stands below the members because a static member's initializer can name only members declared
  // above it. A new option needs a member, a line here and a copy in ServerRecord before the
  // server sees it.
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(), structure::Field("key", &SudokuOption::Key),
      structure::Field("aead-method", &SudokuOption::AEADMethod, structure::kOmitEmpty),
      structure::Field("padding-min", &SudokuOption::PaddingMin, structure::kOmitEmpty),
      structure::Field("padding-max", &SudokuOption::PaddingMax, structure::kOmitEmpty),
      structure::Field("table-type", &SudokuOption::TableType, structure::kOmitEmpty),
      structure::Field("handshake-timeout", &SudokuOption::HandshakeTimeoutSecond, structure::kOmitEmpty),
      structure::Field("enable-pure-downlink", &SudokuOption::EnablePureDownlink, structure::kOmitEmpty),
      structure::Field("custom-table", &SudokuOption::CustomTable, structure::kOmitEmpty),
      structure::Field("custom-tables", &SudokuOption::CustomTables, structure::kOmitEmpty),
      structure::Field("disable-http-mask", &SudokuOption::DisableHTTPMask, structure::kOmitEmpty),
      structure::Field("http-mask-mode", &SudokuOption::HTTPMaskMode, structure::kOmitEmpty),
      structure::Field("path-root", &SudokuOption::PathRoot, structure::kOmitEmpty),
      structure::Field("fallback", &SudokuOption::Fallback, structure::kOmitEmpty),
      structure::Field("httpmask", &SudokuOption::HTTPMask, structure::kOmitEmpty),
      structure::Field("mux-option", &SudokuOption::MuxOption, structure::kOmitEmpty));
  // Covers BaseOption as well and takes in new members by itself, unlike kFields.
  friend bool operator==(const SudokuOption&, const SudokuOption&) = default;
};

// "sudoku inbound requires key" for an empty key, before the base's errors. Listen joins the
// errors of the addresses that failed, one per line.
Result<std::shared_ptr<api::InboundListener>> NewSudoku(SudokuOption option);

}  // namespace zelk::listener::typed
