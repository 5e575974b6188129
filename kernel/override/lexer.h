// Cuts an override expression text into tokens. Positions are byte offsets; bytes of non-ASCII
// characters are classified one by one, so such characters belong inside strings.
#pragma once

#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/override/syntax.h"

namespace zelk::override {

// The list always ends with one end-of-input token whose pos is the text's length. A `#`
// ends the list: the rest of the text, later lines included, is a comment.
Result<std::vector<overrideToken>> lexOverrideExpr(std::string_view text);

bool isOverrideIdentifierStart(unsigned char c);
bool isOverrideIdentifierPart(unsigned char c);

}  // namespace zelk::override
