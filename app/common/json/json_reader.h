// Reading UI records from JSON objects: absent or null keys take the defaults, a value of the
// wrong type fails the record. The reader keeps the first failure; the record's decoder
// checks ok() once at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::ui {

// A map that keeps the order of its keys, compared element by element.
using StringMap = std::vector<std::pair<std::string, std::string>>;

class JsonReader {
 public:
  // The value must be an object; what is read is named in failures as "<what>.<key>".
  JsonReader(const Json& value, std::string what);

  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }
  Result<void> result() const;
  void Fail(std::string message);

  // Present and not null.
  bool Has(std::string_view key) const;
  const Json* Raw(std::string_view key) const;

  // Any number, truncated toward zero.
  int64_t Int(std::string_view key, int64_t def);
  std::optional<int64_t> OptInt(std::string_view key);
  int64_t RequiredInt(std::string_view key);
  double Number(std::string_view key, double def);
  bool Bool(std::string_view key, bool def);
  std::optional<bool> OptBool(std::string_view key);
  std::string String(std::string_view key, std::string def = {});
  std::optional<std::string> OptString(std::string_view key);
  std::string RequiredString(std::string_view key);
  std::vector<std::string> Strings(std::string_view key, std::vector<std::string> def = {});
  std::optional<std::vector<std::string>> OptStrings(std::string_view key);
  std::vector<std::string> RequiredStrings(std::string_view key);
  StringMap Map(std::string_view key, StringMap def = {});
  // An object for a nested record (null when absent or null; a failure when not an object).
  const Json* Object(std::string_view key, bool required = false);

 private:
  std::string Where(std::string_view key) const;
  const Json* Get(std::string_view key) const;
  bool Missing(std::string_view key);

  const Json& value_;
  std::string what_;
  std::optional<Error> error_;
};

// Any JSON number as an integer truncated toward zero.
std::optional<int64_t> TruncatedInt(const Json& v);

// An ISO 8601 date and time as milliseconds since the epoch (UTC); the offset is honoured.
std::optional<int64_t> ParseIso8601(std::string_view text);
// Milliseconds since the epoch as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string FormatIso8601(int64_t millis);

}  // namespace zelk::ui
