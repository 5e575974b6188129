// A file dialog for tests: it answers what the test set and remembers what it was offered.
#pragma once

#include <optional>
#include <string>

#include "app/common/async/future.h"
#include "app/paths/picker.h"

namespace zelk::app::testing {

class FakeFileChooser : public FileChooser {
 public:
  std::optional<std::string> answer;  // none: the user cancelled
  std::string startDir, suggested, bytes;
  int saves = 0;  // save dialogs opened

  ui::Future<std::optional<std::string>> openFile(std::string start) override {
    startDir = std::move(start);
    return ui::MakeReadyFuture(answer);
  }
  ui::Future<std::optional<std::string>> saveFile(std::string name, std::string data, std::string start) override {
    ++saves;
    suggested = std::move(name), bytes = std::move(data), startDir = std::move(start);
    return ui::MakeReadyFuture(answer);
  }
};

}  // namespace zelk::app::testing
