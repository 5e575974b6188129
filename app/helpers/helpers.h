// Small helpers the screens, actions and tray share: labels of copies, locales, durations, tray
// icons, text checks, random secrets, epoch times, ages, list edits and decoding with recovery.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/error/error.h"
#include "app/l10n/locale.h"

namespace zelk::ui {

// "name" -> "name(1)", "name(9)" -> "name(10)": the number in parentheses at the very end grows.
std::string getOverwriteLabel(std::string_view label);

// "zh", "zh_CN", "zh_Hans_CN"; none for anything else (the catalogue's own rule).
using app::getLocaleForString;
using app::Locale;

// "01:02:03", "1d 01:01:01"; negative gives "00:00:00".
std::string getTimeText(int64_t milliseconds);

enum class TrayIconColor { kDefault, blue, green, red };
// "assets/images/icon.png", or "assets/images/icon_<colour>.png".
std::string getTrayIconPath(TrayIconColor color);

// Scheme http, https or ftp with a host.
bool isUrl(std::string_view text);
bool isSvg(std::string_view text);
// MD5 of the text as 32 lower-case hexadecimal digits.
std::string toMd5(std::string_view text);
// The text trimmed when not blank, else the first non-blank fallback trimmed, else empty.
std::string takeFirstValid(const std::optional<std::string>& text,
                           const std::vector<std::optional<std::string>>& fallbacks);
// n characters of a-z, A-Z, 0-9 from a cryptographically secure source; empty for n <= 0.
std::string generateRandomSecret(int n);
// 20 to 200 characters, each an ASCII letter or digit or a CJK ideograph (test log lines).
std::string generateRandomString();

// Seconds are turned into milliseconds; a value above 99999999999 is milliseconds already.
int64_t unixEpochToMillis(int64_t value);
std::chrono::system_clock::time_point dateTimeFromUnixEpoch(int64_t value);
// The localised age of a time: "Just now", "5 minutes ago", ..., "Unknown" for 1970 or before.
std::string getLastUpdateTimeDesc(std::chrono::system_clock::time_point time,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

template <class T>
T safeLast(const std::vector<T>& list, T fallback) {
  return list.empty() ? fallback : list.back();
}
// A copy with the first item passing the test replaced by item; none passes: item goes in front.
template <class T, class Test>
std::vector<T> copyAndPut(const std::vector<T>& list, T item, Test test) {
  std::vector<T> out = list;
  auto it = std::find_if(out.begin(), out.end(), test);
  if (it != out.end()) {
    *it = std::move(item);
  } else {
    out.insert(out.begin(), std::move(item));
  }
  return out;
}
// A copy with the item at from moved to to (a position in the list after the removal).
template <class T>
std::vector<T> copyAndReorder(const std::vector<T>& list, size_t from, size_t to) {
  std::vector<T> out = list;
  if (from >= out.size()) return out;
  T item = std::move(out[from]);
  out.erase(out.begin() + from);
  out.insert(out.begin() + std::min(to, out.size()), std::move(item));
  return out;
}
template <class K, class V, class Builder>
const V& updateCacheValue(std::map<K, V>& map, const K& key, Builder builder) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(key, builder()).first;
  return it->second;
}
template <class T>
void addOrRemove(std::set<T>& set, const T& value) {
  if (!set.erase(value)) set.insert(value);
}

// decode's result; when decode fails, logs "Discarded damaged <what> and restored defaults: ..."
// and gives makeDefault's.
template <class T>
T decodeOrRestoreDefault(std::string_view what, const std::function<Result<T>()>& decode,
                         const std::function<T()>& makeDefault);
void LogRestoredDefault(std::string_view what, const Error& error);

template <class T>
T decodeOrRestoreDefault(std::string_view what, const std::function<Result<T>()>& decode,
                         const std::function<T()>& makeDefault) {
  Result<T> r = [&]() -> Result<T> {
    try {
      return decode();
    } catch (...) {
      return Fail(Error::FromCurrentException());
    }
  }();
  if (r) return std::move(*r);
  LogRestoredDefault(what, r.error());
  return makeDefault();
}

}  // namespace zelk::ui
