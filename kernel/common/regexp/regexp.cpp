/*
 * Wraps PCRE2 for matching and replacing in names, and builds filter lists from text. Compile
 * turns a pattern into a compiled code object that copies of a Regexp share; MatchString and
 * ReplaceAllString only read it. CompileFilters cuts its text with SplitAll and compiles the
 * pieces in order.
 */
#include "kernel/common/regexp/regexp.h"

// PCRE2 requires this before its header is included; 8 makes the unsuffixed names refer to the
// functions that work on bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace zelk::regexp {

// Sole owner of the compiled pattern. It cannot be copied, because two owners would free the same
// pointer twice.
struct Regexp::Code {
  explicit Code(pcre2_code* c) : code(c) {}
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  pcre2_code* code;
};

Result<Regexp> Regexp::Compile(std::string_view pattern) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  // UTF mode so that "." and classes see whole characters of non-ASCII proxy names.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errorCode, &errorOffset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    return Failf("{} at offset {}", reinterpret_cast<const char*>(message), errorOffset);
  }
  return Regexp(std::string(pattern), std::make_shared<const Code>(code));
}

bool Regexp::MatchString(std::string_view text) const {
  // Matching writes its results into this block, so each call makes its own; sharing one would
  // break concurrent use of the same Regexp.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (md == nullptr) return false;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  // "No match" and matching errors are both negative codes, so both give false.
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAllString(std::string_view text, std::string_view replacement) const {
  // The overflow option makes a call with too small a buffer go on counting and store the needed
  // size, closing zero included, in `size`. Groups that took no part in the match are replaced by
  // nothing instead of causing an error.
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  std::string out(text.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE size = out.size();
    const int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options,
                                    nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                    replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
    if (rc >= 0) {
      // On success `size` leaves out the closing zero, so the string ends right after the text.
      out.resize(size);
      return out;
    }
    // Only a first shortage of room is retried; any other error, or a second shortage, is
    // returned.
    if (rc != PCRE2_ERROR_NOMEMORY || attempt > 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      return Fail(Error(reinterpret_cast<const char*>(message)));
    }
    // The first try reported the size needed.
    out.assign(size, '\0');
  }
  return Fail(Error("replacement did not fit"));
}

// The pieces point into `text`, which must outlive them. There is always at least one: empty text
// gives one empty piece, and a separator at the end gives an empty last piece.
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  for (;;) {
    const size_t at = text.find(sep, begin);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(begin));
      return out;
    }
    out.push_back(text.substr(begin, at - begin));
    begin = at + 1;
  }
}

// One bad piece fails the whole list, and the filters compiled before it are dropped. Each Regexp
// keeps its own copy of its pattern, so `text` need not outlive the result.
Result<std::vector<Regexp>> CompileFilters(std::string_view text) {
  std::vector<Regexp> out;
  for (std::string_view piece : SplitAll(text, '`')) {
    auto re = Regexp::Compile(piece);
    if (!re) return Failf("invalid filter regex {}: {}", piece, re.error().Message());
    out.push_back(std::move(*re));
  }
  return out;
}

}  // namespace zelk::regexp
