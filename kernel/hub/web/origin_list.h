// The origins a control server's CORS settings name: exact origins and patterns with one "*",
// compared without regard to case. "*" (or an empty list) stands for every origin.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::web {

class OriginList {
 public:
  explicit OriginList(const std::vector<std::string>& entries);

  // True when the list is "*" or empty.
  bool AllowsEvery() const { return every_; }
  // True when an entry other than the bare "*" names the origin.
  bool Names(std::string_view origin) const;

 private:
  bool every_ = false;
  std::vector<std::string> exact_;                            // lower case
  std::vector<std::pair<std::string, std::string>> pattern_;  // prefix and suffix, lower case
};

}  // namespace zelk::web
