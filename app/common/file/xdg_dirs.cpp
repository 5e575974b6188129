/*
 * Joins an application folder path from an environment variable or the home directory, without
 * creating it; an empty variable counts as unset, and without HOME the path starts at the current
 * directory.
 */
#include "app/common/file/xdg_dirs.h"

#include <cstdlib>

namespace zelk::ui {

std::string XdgAppDir(const char* variable, const char* fallback, const std::string& id) {
  if (const char* x = std::getenv(variable); x && *x) return std::string(x) + "/" + id;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/" + fallback + "/" + id;
}

}  // namespace zelk::ui
