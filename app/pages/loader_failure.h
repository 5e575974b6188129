// The subscription loader's last failure, as the shell's pages show it: a text, or none once a
// later load went through. Main loop only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zelk::app::pages {

class LoaderFailure {
 public:
  const std::optional<std::string>& value() const { return value_; }
  void set(std::optional<std::string> message);
  // Told after each change; the id is for unlisten.
  int listen(std::function<void()> fn);
  void unlisten(int id) { listeners_.erase(id); }

 private:
  std::optional<std::string> value_;
  std::map<int, std::function<void()>> listeners_;
  int next_ = 0;
};

}  // namespace zelk::app::pages
