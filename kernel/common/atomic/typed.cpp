/*
 * Turns the atomic holders into text. Each function loads the value once and formats that
 * snapshot, so a concurrent store cannot mix two values.
 */
#include "kernel/common/atomic/typed.h"

namespace zelk::atomic {

std::string Int64::String() const { return fmt::format("{}", Load()); }

}  // namespace zelk::atomic

fmt::format_context::iterator fmt::formatter<zelk::atomic::Bool>::format(const zelk::atomic::Bool& b,
                                                                         fmt::format_context& ctx) const {
  // The temporary string outlives the call that views it, and string format specs apply.
  return fmt::formatter<std::string_view>::format(b.String(), ctx);
}

fmt::format_context::iterator fmt::formatter<zelk::atomic::Int64>::format(const zelk::atomic::Int64& v,
                                                                          fmt::format_context& ctx) const {
  return fmt::formatter<int64_t>::format(v.Load(), ctx);
}
