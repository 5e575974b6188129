// The empty-state drawings, by file name ("data.svg", ...).
#pragma once

#include <map>
#include <string>

namespace zelk::app::widgets {
const std::map<std::string, std::string>& Drawings();
}  // namespace zelk::app::widgets
