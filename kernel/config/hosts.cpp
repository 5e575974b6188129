/*
 * Flattens the hosts map into entries that hold the pattern, its texts and the value as written,
 * then has the resolver build the table; an absent map goes on as an empty list.
 */
#include "kernel/config/hosts.h"

#include "kernel/config/text_values.h"

namespace zelk::config {

Result<std::shared_ptr<const resolver::Hosts>> parseHosts(const RawConfig& raw, const resolver::LanAddressLister& lan) {
  std::vector<resolver::HostsEntry> entries;
  if (raw.Hosts) {
    for (const auto& [pattern, value] : *raw.Hosts) {
      auto texts = ValueTexts(value);
      if (!texts) return Fail(std::move(texts.error()));
      entries.push_back({pattern, std::move(*texts), DefaultText(value)});
    }
  }
  auto hosts = resolver::ParseHostsEntries(entries, lan);
  if (!hosts) return Fail(std::move(hosts.error()));
  return std::shared_ptr<const resolver::Hosts>(std::move(*hosts));
}

}  // namespace zelk::config
