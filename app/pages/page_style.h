// Style rules of the pages, made from the current colour scheme: each page kind keeps one
// rule set on the display under its name, replaced when a page of that kind is built again.
// Rules given as a builder are made again whenever a new theme is published.
#pragma once

#include <functional>
#include <string>

namespace zelk::app::pages {

void InstallPageCss(const std::string& name, const std::string& css);
void InstallPageCss(const std::string& name, std::function<std::string()> build);

}  // namespace zelk::app::pages
