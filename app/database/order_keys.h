// A fresh run of n fractional order keys without bounds: "a0", "a1", ... ascending.
#pragma once

#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app::db {

ui::Result<std::vector<std::string>> FreshOrderKeys(size_t n);

}  // namespace zelk::app::db
