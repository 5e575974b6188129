// One entry of the `listeners` section (YAML, or JSON read as YAML) parsed into its typed
// inbound. Checked beyond "no crash":
//  - a refused entry gives an error text;
//  - a parsed one has its name as its record's name, no empty listen address, has opened
//    nothing, and parses again into a record equal to the first.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/listener/typed/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelk;
  auto doc = structure::ParseYaml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc || !doc->IsMap()) return 0;
  auto first = listener::typed::ParseListener(doc->AsMap());
  if (!first) {
    ZELK_FUZZ_CHECK(!first.error().Message().empty(), "a refusal says why");
    return 0;
  }
  const auto& l = *first;
  ZELK_FUZZ_CHECK(l->Config() != nullptr && l->Config()->Name() == l->Name(), "the record carries the name");
  const std::string raw = l->RawAddress();
  ZELK_FUZZ_CHECK(!raw.empty() && raw.back() != ',' && raw.find(",,") == std::string::npos, "no empty listen address");
  auto second = listener::typed::ParseListener(doc->AsMap());
  ZELK_FUZZ_CHECK(second && (*second)->Config()->Equal(*l->Config()), "parsing again gives an equal record");
  ZELK_FUZZ_CHECK(l->Address().empty(), "parsing opens nothing");
  return 0;
}
