// The application's one YAML writer for kernel documents: block style, two-space indentation,
// text in double quotes (multi-line text as a literal block), "[]" and "{}" for empty
// collections, ending with a line break. The same value always gives the same text.
#pragma once

#include <string>

#include "app/common/async/future.h"
#include "app/common/error/error.h"

namespace zelk::app {

class Yaml {
 public:
  static const Yaml& instance();
  std::string encode(const ui::Json& value) const;
};

// encode on a worker thread.
ui::Future<std::string> encodeYamlTask(ui::Json value);

}  // namespace zelk::app
