// Small readers of document values shared by the section parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/structure/value.h"

namespace zelk::config {

// A text gives itself, a list one text per item in its default text form; anything else fails
// with "value format error, must be string or array".
Result<std::vector<std::string>> ValueTexts(const structure::Value& value);

// The value's default text form: a text as it is, a list as "[a b]".
std::string DefaultText(const structure::Value& value);

// The pieces between separators; an empty text gives one empty piece.
std::vector<std::string_view> SplitText(std::string_view text, char sep);

// Without the blanks around it.
std::string_view TrimBlank(std::string_view text);

// Whether the text begins with the prefix, ASCII letters compared without case.
bool HasPrefixFold(std::string_view text, std::string_view prefix);

}  // namespace zelk::config
