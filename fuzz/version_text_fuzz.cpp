// Version texts of the panel's update reply and of the application: up to three texts cut at
// NUL bytes, compared in every order, and the whole input read as JSON for the force flag.
// The comparison is an order: defined exactly when both texts read, reflexive, antisymmetric
// and transitive; a leading "v", a pre-release suffix and a build mark change it as they should.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/utils/text.h"
#include "app/common/utils/version.h"
#include "fuzz/check.h"

namespace {

using zelk::ui::compareVersions;

bool Reads(std::string_view v) { return compareVersions(v, v).has_value(); }

void CheckPair(const std::string& a, const std::string& b) {
  const std::optional<int> ab = compareVersions(a, b), ba = compareVersions(b, a);
  ZELK_FUZZ_CHECK(ab.has_value() == (Reads(a) && Reads(b)), "defined exactly when both texts read");
  if (!ab) return;
  ZELK_FUZZ_CHECK(*ab >= -1 && *ab <= 1, "the result is -1, 0 or 1");
  ZELK_FUZZ_CHECK(ba && *ba == -*ab, "swapping the texts swaps the result");
}

void CheckOne(const std::string& a) {
  const std::optional<int> self = compareVersions(a, a);
  ZELK_FUZZ_CHECK(!self || *self == 0, "a version equals itself");
  if (!self) return;
  if (zelk::ui::Trim(a) == a) ZELK_FUZZ_CHECK(compareVersions("v" + a, a) == 0, "a leading v changes nothing");
  if (a.find('+') == std::string::npos) {
    ZELK_FUZZ_CHECK(compareVersions(a + "-rc.1", a) == 0, "a pre-release suffix is ignored");
    ZELK_FUZZ_CHECK(compareVersions(a + "+1", a) == 1, "a build mark makes a version newer");
  }
}

void CheckThree(const std::string& a, const std::string& b, const std::string& c) {
  const auto ab = compareVersions(a, b), bc = compareVersions(b, c), ac = compareVersions(a, c);
  if (!ab || !bc) return;
  ZELK_FUZZ_CHECK(ac.has_value(), "three texts that read compare");
  if (*ab <= 0 && *bc <= 0) ZELK_FUZZ_CHECK(*ac <= 0, "the order is transitive");
  if (*ab == 0 && *bc == 0) ZELK_FUZZ_CHECK(*ac == 0, "equality is transitive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  for (size_t start = 0; texts.size() < 3;) {
    const size_t cut = input.find('\0', start);
    texts.emplace_back(input.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  while (texts.size() < 3) texts.push_back(texts.back());
  for (const auto& t : texts) CheckOne(t);
  CheckPair(texts[0], texts[1]);
  CheckPair(texts[1], texts[2]);
  CheckThree(texts[0], texts[1], texts[2]);
  CheckThree(texts[2], texts[1], texts[0]);

  // The force flag of the update reply: any JSON value, and the texts as JSON strings.
  const auto json = nlohmann::ordered_json::parse(input, nullptr, /*allow_exceptions=*/false);
  if (!json.is_discarded()) {
    (void)zelk::ui::parseForceUpdateFlag(json);
    if (json.is_object() && json.contains("forceUpdate")) (void)zelk::ui::parseForceUpdateFlag(json["forceUpdate"]);
  }
  for (const auto& t : texts) {
    const bool flag = zelk::ui::parseForceUpdateFlag(nlohmann::ordered_json(t));
    const std::string word = zelk::ui::Lower(zelk::ui::Trim(t));
    ZELK_FUZZ_CHECK(flag == (word == "1" || word == "true"), "a text is a true flag only as 1 or true");
  }
  return 0;
}
