#include "kernel/common/utils/ranges.h"

namespace zelk::utils {

Error ErrIntRanges() { return Error("intRanges error"); }

namespace ranges_detail {
Error TooManyRanges() {
  return Error::Wrap(fmt::format("{}, too many ranges to use, maximum support {} ranges",
                                 ErrIntRanges().Message(), kMaxIntRanges),
                     ErrIntRanges());
}
}  // namespace ranges_detail

}  // namespace zelk::utils
