// The key-value file behind the preferences: one JSON object whose members are the keys with
// an eight-character namespace prefix, each holding a text, a bool or an integer. It is read
// once at opening and kept in memory; every change rewrites the whole file on a worker thread,
// through a temporary file renamed over it, so the file only ever holds a complete state; the
// store's end writes what is still pending, so no write outlives it, and an end of the process
// that skips the store's end writes it first (WriteNow), waiting a bounded time for a disk that
// hangs.
// Members without the prefix are invisible but kept.
#pragma once

#include <chrono>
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
  // How long an end of the process waits for the file: a write of a healthy disk takes
  // milliseconds, and one that hangs must not hold up the exit.
  static constexpr std::chrono::milliseconds kEndWriteBound{5000};
  // Writes the last state if it is not on disk yet, after a write still running, waiting at
  // most `bound`: for an end of the process that runs no destructors. False when the file was
  // not written in time; the write then goes on in the background, and the process may end it.
  bool WriteNow(std::chrono::milliseconds bound = kEndWriteBound);

 private:
  struct Writer;
  PreferenceStore(std::string path, ui::Json file);
  ui::Future<bool> Flush();
  // Writes `text` as state `generation` unless a newer one is on disk; with the lock held.
  static bool WriteIfNewerLocked(Writer& writer, const std::string& path, const std::string& text,
                                 uint64_t generation);

  std::string path_;
  ui::Json file_;
  uint64_t generation_ = 0;
  std::shared_ptr<Writer> writer_;
};

}  // namespace zelk::app
