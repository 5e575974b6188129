// Parsing a JSON document from outside the process with a bound on how deeply it nests. The
// parser itself keeps its levels on the heap, but copies and writers of a value recurse once a
// level, and the parser copies a finished value when it grows the ordered object around it: a
// frame nested a few hundred thousand levels deep overflowed the stack while it was parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/common/error/error.h"

namespace zelk::ui {

// The document, or a format failure: "invalid JSON" for text that is not one JSON document
// (trailing text included), "JSON nests deeper than <maxDepth> levels" for one with more than
// maxDepth arrays and objects inside each other. It is refused at the first level too many,
// before that level is built.
Result<Json> ParseJsonWithin(std::string_view text, size_t maxDepth);

// The most levels a document from outside may nest: replies, downloaded and stored documents,
// files. The core refuses deeper ones too.
inline constexpr size_t kMaxJsonDepth = 512;

// ParseJsonWithin at kMaxJsonDepth for callers that only tell a document from no document, as
// Json::parse(text, nullptr, false) does: the document, or a discarded value (is_discarded())
// for text that is no JSON document or nests too deeply.
Json ParseJsonOrDiscarded(std::string_view text);

}  // namespace zelk::ui
