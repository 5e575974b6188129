// Style rules of the pages, made from the current colour scheme: each page kind keeps one
// rule set on the display under its name, replaced when a page of that kind is built again.
#pragma once

#include <string>

namespace zelk::app::pages {

void InstallPageCss(const std::string& name, const std::string& css);

}  // namespace zelk::app::pages
