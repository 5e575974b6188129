// The loading indicators, one per tag: start shows one at once, stop hides it no earlier than
// one second after its start, so a short task does not make it flicker.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/common/async/async.h"

namespace zelk::app {

class Loading {
 public:
  static constexpr ui::Duration kMinimumVisible = std::chrono::seconds(1);
  using Listener = std::function<void(const std::string& tag, bool visible)>;

  static Loading& instance();

  void start(const std::string& tag);
  void stop(const std::string& tag);
  bool isVisible(const std::string& tag) const;
  // Told of every change of a tag's visibility.
  void SetListener(Listener listener) { listener_ = std::move(listener); }

 private:
  struct Indicator {
    bool visible = false;
    ui::TimePoint started{};
    ui::Timer hide;
  };
  void Set(const std::string& tag, Indicator& i, bool visible);

  std::map<std::string, Indicator> indicators_;
  Listener listener_;
};

}  // namespace zelk::app
