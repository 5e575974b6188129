// Random identifiers: version-4 UUIDs for notices, and time-based unique texts for temporary
// file names and widget keys. Neither is a secret.
#pragma once

#include <string>

namespace zelk::ui {

// 36 characters: 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuidV4();
// The current time in microseconds since 1970, then 8 random letters a..z.
std::string uniqueId();

}  // namespace zelk::ui
