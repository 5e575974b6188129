// Watches a set of files for changes and reports each file once it has been quiet for a while.
//
// The directories that hold the files are watched (inotify), not the files themselves, so a
// file that does not exist yet, is deleted and written anew, or is replaced by a rename onto
// its name is still seen. Create, write and rename-onto events of a watched file restart that
// file's quiet time; when it passes, the callback gets the file's path as it was given.
//
// The watcher runs a thread of its own. Callbacks run on that thread, or are posted to the
// given executor (then they must not block: an I/O thread must never wait). Callbacks of one
// watcher never overlap. Close stops the watcher promptly, and once it returns no callback
// runs any more (Close from inside a callback returns at once and the callback finishes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::fswatch {

struct Options {
  // The files to watch; their directories must exist.
  std::vector<std::string> Paths;
  // The quiet time after the last event of a file.
  std::chrono::milliseconds Delay{100};
  std::function<void(const std::string& path)> Callback;
  // When set, callbacks are posted here instead of running on the watcher's thread.
  std::optional<boost::asio::any_io_executor> Executor;
};

class Watcher {
 public:
  explicit Watcher(Options options);
  ~Watcher();  // closes
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Adds the directory watches and starts the thread. Fails on an empty path list, a path
  // that names no file ("" or ending in "/"), a missing callback, a directory that cannot be
  // watched ("fswatch: watch <dir>: <reason>") or a second Start.
  Result<> Start();
  // Idempotent; see above.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk::fswatch
