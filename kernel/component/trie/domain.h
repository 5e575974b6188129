// Domain patterns as the DNS side writes them (hosts, nameserver policies, fake-IP filters,
// domain rule sets): labels separated by "."; a label "*" is exactly one label; an empty first
// label (".example.com") is one or more labels in front; a first label "+" is the name itself
// and everything below it. Matching ignores case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::trie {

// "invalid domain": every pattern validation error wraps it.
const Error& ErrInvalidDomain();
// True when the error is, or wraps, ErrInvalidDomain().
bool IsInvalidDomain(const Error& err);

// Validates a pattern and gives its labels lower-cased, in written order.
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view pattern);

// The same check into caller-owned storage: `lowered` receives the lower-cased pattern and
// `labels` views into it. Lookups use it to keep to one buffer per call.
Result<void> ValidAndSplitDomainInto(std::string_view pattern, std::string& lowered,
                                     std::vector<std::string_view>& labels);

// Full Unicode lower-casing of UTF-8 text (ASCII fast path; invalid bytes stay as they are).
std::string ToLowerUnicode(std::string_view text);
void AppendLowerUnicode(std::string_view text, std::string& out);

}  // namespace zelk::trie
