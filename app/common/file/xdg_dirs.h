// The application's folders under the XDG base directories.
#pragma once

#include <string>

namespace zelk::ui {

inline constexpr const char* kApplicationId = "com.zelk.cloud";

// $<variable>/<id>, else $HOME/<fallback>/<id>: XdgAppDir("XDG_DATA_HOME", ".local/share").
std::string XdgAppDir(const char* variable, const char* fallback, const std::string& id = kApplicationId);

}  // namespace zelk::ui
