// Watches one file through its directory and reports a burst of changes once, after the
// file has been quiet for the settling delay. The callback runs on the watcher's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/runtime/timer.h"

namespace zelk::resource {

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  virtual void Close() = 0;
};

Result<std::unique_ptr<FileWatcher>> WatchFile(std::string path, Duration settle,
                                               std::function<void()> onChange);

}  // namespace zelk::resource
