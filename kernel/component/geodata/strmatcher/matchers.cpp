/*
 * Tests a text against one pattern, with a class for each of the four kinds and New to pick one.
 * Each matcher holds its own copy of the pattern or the compiled expression, so the view given to
 * New need not outlive the call. The three plain kinds compare bytes without folding case.
 */
#include "kernel/component/geodata/strmatcher/matchers.h"

#include <re2/re2.h>

namespace zelk::geodata::strmatcher {
namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string_view p) : pattern_(p) {}
  // An empty pattern is found at position 0 of every text.
  bool Match(std::string_view text) const override { return text.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override {
    if (!text.ends_with(pattern_)) return false;
    // With the pattern a.test, b.a.test has a dot at 8 - 6 - 1 = 1 and matches, while ba.test has
    // b at 0 and does not. The size test goes first because equal sizes would make the index wrap
    // below zero.
    return text.size() == pattern_.size() || text[text.size() - pattern_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class regexMatcher final : public Matcher {
 public:
  explicit regexMatcher(std::unique_ptr<const re2::RE2> re) : pattern_(std::move(re)) {}
  bool Match(std::string_view text) const override {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pattern_);
  }
  std::string String() const override { return "regexp:" + pattern_->pattern(); }

 private:
  std::unique_ptr<const re2::RE2> pattern_;
};

}  // namespace

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return std::make_unique<fullMatcher>(pattern);
    case Type::Substr:
      return std::make_unique<substrMatcher>(pattern);
    case Type::Domain:
      return std::make_unique<domainMatcher>(pattern);
    case Type::Regex: {
      re2::RE2::Options options;
      // The message goes back to the caller, so RE2 need not log it too.
      options.set_log_errors(false);
      auto re = std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
      // Match does no check of its own, so only an expression that compiled may reach
      // regexMatcher.
      if (!re->ok()) return Fail(Error(re->error()));
      return std::make_unique<regexMatcher>(std::move(re));
    }
  }
  return Fail(Error("Unknown type"));
}

}  // namespace zelk::geodata::strmatcher
