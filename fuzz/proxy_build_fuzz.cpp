// The outbound build of a configuration: the input is a whole document (YAML, or JSON read as
// YAML) whose `proxies`, `proxy-groups` and `proxy-providers` go through the builder. Checked
// beyond "no crash":
//  - a refused document gives an error text and leaves the stored name list as it was;
//  - a built one has the built-ins and GLOBAL, every stored name in the table, the reserved
//    provider holding exactly the stored names in order, and one entry per distinct name.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/api/path.h"
#include "kernel/config/proxies.h"
#include "kernel/config/proxy_names.h"

namespace zelk::config {
namespace {

void Check(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return;
  const ProxyNameList before = GetProxyNameList();
  auto parsed = parseProxies(*raw);
  if (!parsed) {
    ZELK_FUZZ_CHECK(!parsed.error().Message().empty(), "a refusal says why");
    ZELK_FUZZ_CHECK(GetProxyNameList() == before, "a refusal stores no names");
    return;
  }
  const ProxyTable& proxies = parsed->Proxies;
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "GLOBAL"}) {
    ZELK_FUZZ_CHECK(proxies.contains(name), "built-ins and GLOBAL are present");
  }
  const ProxyNameList names = GetProxyNameList();
  std::set<std::string> distinct(names->begin(), names->end());
  ZELK_FUZZ_CHECK(distinct.size() == names->size(), "names are unique");
  for (const auto& name : *names) {
    ZELK_FUZZ_CHECK(proxies.contains(name), "every stored name has its outbound");
  }
  ZELK_FUZZ_CHECK(proxies.size() == names->size() + 4 + !distinct.contains("GLOBAL"),
                  "one outbound per name, the pass kinds and GLOBAL besides");
  const auto reserved = parsed->Providers.at("default")->Proxies();
  ZELK_FUZZ_CHECK(reserved.size() == names->size(), "the reserved provider holds every name");
  for (std::size_t i = 0; i < reserved.size(); ++i) {
    ZELK_FUZZ_CHECK(reserved[i]->Name() == (*names)[i], "in name-list order");
  }
}

}  // namespace
}  // namespace zelk::config

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Provider paths resolve against a home directory; the build itself reads and writes nothing.
  static const bool home = [] {
    zelk::api::Path().SetHomeDir("/tmp/zelk-proxy-build-fuzz");
    return true;
  }();
  (void)home;
  zelk::config::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
