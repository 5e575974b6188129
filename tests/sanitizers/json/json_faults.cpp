/*
 * Gives the JSON parser a view of three bytes over a two-byte heap buffer holding "[1", so looking
 * for what follows the digit leaves the allocation.
 */
#include "tests/sanitizers/json/json_faults.h"

#include <cstddef>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::sanitizer_faults {

namespace {
volatile std::size_t one_past_two = 3;
}  // namespace

bool ParseJsonPastItsBuffer() {
  auto text = std::make_unique<char[]>(2);
  text[0] = '[';
  text[1] = '1';
  return !nlohmann::json::parse(std::string_view(text.get(), one_past_two), nullptr, false)
              .is_discarded();
}

}  // namespace zelk::sanitizer_faults
