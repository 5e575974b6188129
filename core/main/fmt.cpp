// fmt's compiled part in the optimised core, which links no libfmt.so (Debian ships no static
// archive of it, and the shared one would load the shared C++ runtime too): the functions its
// header defines out of line, and the templates the kernel's calls need.
#include <fmt/format-inl.h>

namespace fmt::inline v9::detail {
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto locale_ref::get<std::locale>() const -> std::locale;
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace fmt::inline v9::detail
