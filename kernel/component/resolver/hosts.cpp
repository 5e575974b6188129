/*
 * Builds the hosts table and answers lookups from it. ParseHosts turns plain pairs into HostsEntry
 * records for ParseHostsEntries, which checks the values, follows aliases and fills a domain trie
 * that is then moved into a Hosts object. Lookup goes through Search, which walks alias chains in
 * the trie and may turn to the system hosts file for names the table lacks.
 */
#include "kernel/component/resolver/hosts.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/api/path.h"
#include "kernel/common/log/log.h"
#include "kernel/component/iface/iface.h"

namespace zelk::resolver {
namespace {

// Every entry an alias chain may pass through: more means the chain runs in a circle.
bool Visited(std::vector<const void*>& seen, const void* node) {
  for (const void* s : seen) {
    if (s == node) return true;
  }
  seen.push_back(node);
  return false;
}

bool IsLinkLocal(const IPAddr& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254/16
  return ip.to_v6().is_link_local();
}

}  // namespace

atomic::Bool& DisableSystemHosts() {
  // The environment is read once, on the first call; later changes to the variable have no effect.
  static atomic::Bool disabled([] {
    const char* v = std::getenv("DISABLE_SYSTEM_HOSTS");
    return v != nullptr && api::ParseBoolText(v);
  }());
  return disabled;
}

std::pair<HostValue, bool> Hosts::Search(std::string_view name, bool wantAlias) const {
  const trie::Node<HostValue>* node = trie_.Search(name);
  if (node == nullptr) {
    // Only a name without an entry in the table gets here, so an alias that leads nowhere does not
    // fall back to the system file. An empty answer from the file fails in NewHostValue and ends
    // as not found.
    if (!wantAlias && !DisableSystemHosts().Load() && UseSystemHosts.Load() && system_file_) {
      if (auto v = NewHostValue(system_file_->Lookup(name))) return {std::move(*v), true};
    }
    return {HostValue{}, false};
  }
  HostValue v = node->Data();
  std::vector<const void*> seen{node};
  for (;;) {
    if (wantAlias && v.IsDomain) return {std::move(v), true};
    const trie::Node<HostValue>* next = trie_.Search(v.Domain);
    if (next == nullptr || Visited(seen, next)) break;
    v = next->Data();
  }
  // An alias left over when addresses were wanted means its target has no entry or the chain is
  // circular. The value is returned all the same, so callers must check the flag.
  const bool found = wantAlias ? v.IsDomain : !v.IsDomain;
  return {std::move(v), found};
}

std::vector<IPAddr> Hosts::Lookup(const std::string& host) const {
  auto [v, found] = Search(host, false);
  if (!found) return {};
  return std::move(v.IPs);
}

Result<std::vector<std::string>> SystemLanAddresses() {
  auto raw = iface::SystemInterfaces();
  if (!raw) return Fail(raw.error());
  auto snapshot = iface::Snapshot::Build(std::move(*raw));
  std::vector<std::string> out;
  for (const auto& [name, itf] : snapshot->ByName()) {
    for (const auto& prefix : itf->Addresses) {
      if (prefix.Addr.is_loopback() || IsLinkLocal(prefix.Addr)) continue;
      out.push_back(prefix.Addr.to_string());
    }
  }
  return out;
}

Result<std::shared_ptr<Hosts>> ParseHosts(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries,
                                          const LanAddressLister& lan, hosts::HostsFile* systemFile) {
  std::vector<HostsEntry> written;
  written.reserve(entries.size());
  for (const auto& [pattern, texts] : entries) {
    written.push_back({pattern, texts, fmt::format("[{}]", fmt::join(texts, " "))});
  }
  return ParseHostsEntries(written, lan, systemFile);
}

Result<std::shared_ptr<Hosts>> ParseHostsEntries(const std::vector<HostsEntry>& entries, const LanAddressLister& lan,
                                                 hosts::HostsFile* systemFile) {
  trie::DomainTrie<HostValue> tree;
  if (auto ok = tree.Insert("localhost", *NewHostValue({"127.0.0.1"})); !ok) {
    log::Errorln("insert localhost to host error: {}", ok.error().Message());
  }
  for (const auto& [pattern, texts, shown] : entries) {
    std::vector<std::string> values = texts;
    if (values.size() == 1 && values.front() == "lan") {
      auto addrs = lan();
      if (addrs) {
        values = std::move(*addrs);
      } else {
        // The word "lan" then stays as the value. It is no address and has no dot, so NewHostValue
        // refuses it and the whole parse fails.
        log::Errorln("insert lan to host error: {}", addrs.error().Message());
      }
    }
    auto value = NewHostValue(values);
    if (!value) return Failf("{} is not a valid value", shown);
    if (value->IsDomain) {
      // Follow the aliases already in the table from the target: coming back to this pattern,
      // or to an entry passed before, would make a lookup run in a circle.
      std::string target = value->Domain;
      std::vector<const void*> seen;
      for (;;) {
        const trie::Node<HostValue>* node = tree.Search(target);
        if (node == nullptr || !node->Data().IsDomain) break;
        // Example: a.test naming b.test is stored, then b.test naming a.test arrives. The walk
        // starts at a.test, finds an alias to b.test, which is the pattern itself, and stops.
        if (node->Data().Domain == pattern || Visited(seen, node)) {
          return Failf("{}, there is a cycle in domain name mapping", pattern);
        }
        target = node->Data().Domain;
      }
    }
    // A bad pattern costs only its own entry, whereas a bad value or a cycle ends the parse.
    if (auto ok = tree.Insert(pattern, std::move(*value)); !ok) {
      log::Warnln("skip invalid hosts entry: {}", ok.error().Message());
    }
  }
  tree.Optimize();
  // systemFile may be null; Search then answers from the table alone.
  return std::make_shared<Hosts>(std::move(tree), systemFile);
}

}  // namespace zelk::resolver
