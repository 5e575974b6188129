/*
 * Builds the errors that range parsing returns; the too-many-ranges one repeats the plain error's
 * text and also keeps that error as its cause.
 */
#include "kernel/common/utils/ranges.h"

namespace zelk::utils {

Error ErrIntRanges() { return Error("intRanges error"); }

namespace ranges_detail {
Error InvalidRange(std::string_view text) { return Errorf("invalid range: {}", text); }

Error TooManyRanges() {
  return Error::Wrap(
      fmt::format("{}, too many ranges to use, maximum support {} ranges", ErrIntRanges().Message(), kMaxIntRanges),
      ErrIntRanges());
}
}  // namespace ranges_detail

}  // namespace zelk::utils
