// The whole configuration parse: the input is a document (YAML, or JSON read as YAML) read over
// the defaults and parsed into the runtime configuration. Checked beyond "no crash":
//  - every parse that applied the document's general settings put the previous ones back;
//  - a refused document gives an error text;
//  - a parsed one has every record, a wrapped rule per line of `rules` whose target is an
//    outbound or a sub-rule, and the TUN device address inside the fake-IP range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/api/path.h"
#include "kernel/config/config.h"

namespace zelk::config {
namespace {

int applied = 0;
int restored = 0;

void Check(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return;
  const std::size_t lines = raw->Rule ? raw->Rule->size() : 0;
  const int appliedBefore = applied;
  auto parsed = ParseRawConfig(std::move(*raw));
  ZELK_FUZZ_CHECK(applied == restored, "the general settings are put back");
  if (!parsed) {
    ZELK_FUZZ_CHECK(!parsed.error().Message().empty(), "a refusal says why");
    return;
  }
  ZELK_FUZZ_CHECK(applied == appliedBefore + 1, "a parse applies the settings once");
  const Config& c = *parsed;
  ZELK_FUZZ_CHECK(c.General && c.Controller && c.Experimental && c.IPTables && c.NTP && c.DNS && c.Hosts && c.Profile &&
                      c.Sniffer && c.TLS && c.SubRules,
                  "every record is there");
  ZELK_FUZZ_CHECK(c.Rules.size() == lines, "one rule per line");
  for (const auto& rule : c.Rules) {
    ZELK_FUZZ_CHECK(std::dynamic_pointer_cast<api::RuleWrapper>(rule) != nullptr, "top-level rules are wrapped");
    const std::string target = rule->Adapter();
    ZELK_FUZZ_CHECK(c.Proxies.contains(target) || c.SubRules->contains(target), "a rule's target exists");
  }
  ZELK_FUZZ_CHECK(c.General->Tun.Inet4Address.size() == 1 && c.General->Tun.Inet4Address[0].Bits == 30,
                  "the device has one /30 address");
  if (c.DNS->FakeIPRange) {
    ZELK_FUZZ_CHECK(c.General->Tun.Inet4Address[0].Addr == c.DNS->FakeIPRange->Addr,
                    "the device address is the fake-IP range's");
  }
}

}  // namespace
}  // namespace zelk::config

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Provider paths and the fake-IP store resolve against a home directory of their own.
  static const bool once = [] {
    zelk::api::Path().SetHomeDir("/tmp/zelk-config-parse-fuzz");
    zelk::config::SetTemporaryUpdateGeneral([](const zelk::config::General&) {
      ++zelk::config::applied;
      return [] { ++zelk::config::restored; };
    });
    return true;
  }();
  (void)once;
  zelk::config::Check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
