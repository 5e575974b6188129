// The key-value file behind the preferences: one JSON object whose members are the keys with
// an eight-character namespace prefix, each holding a text, a bool or an integer. It is read
// once at opening and kept in memory; every change rewrites the whole file on a worker thread,
// through a temporary file renamed over it, so the file only ever holds a complete state; the
// store's end writes what is still pending, so no write outlives it, and an end of the process
// that skips the store's end writes it first (WriteNow).
// Members without the prefix are invisible but kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/common/async/async.h"
#include "app/common/error/error.h"

namespace zelk::app {

class PreferenceStore {
 public:
  static constexpr std::string_view kPrefix = "zelkapp.";

  // A missing file, or one holding another JSON value than an object, opens empty. A file
  // that is not JSON fails and is left as it is.
  static ui::Result<std::unique_ptr<PreferenceStore>> Open(std::string path);
  // Waits for a write running and writes the last state if it is not on disk yet.
  ~PreferenceStore();
  PreferenceStore(const PreferenceStore&) = delete;
  PreferenceStore& operator=(const PreferenceStore&) = delete;

  const std::string& path() const { return path_; }
  // The value under the key (prefix stripped), none when absent.
  const ui::Json* Get(std::string_view key) const;
  std::vector<std::string> Keys() const;

  // Each updates memory at once; the future tells whether the file was written.
  ui::Future<bool> Set(std::string_view key, ui::Json value);
  ui::Future<bool> Remove(std::string_view key);
  ui::Future<bool> Clear();
  // Writes the last state here and now if it is not on disk yet, after a write still running:
  // for an end of the process that runs no destructors. False when the file was not written.
  bool WriteNow();

 private:
  struct Writer;
  PreferenceStore(std::string path, ui::Json file);
  ui::Future<bool> Flush();
  bool WriteLastLocked();  // with the writer's lock held

  std::string path_;
  ui::Json file_;
  uint64_t generation_ = 0;
  std::shared_ptr<Writer> writer_;
};

}  // namespace zelk::app
