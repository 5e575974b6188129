// The hosts table: configured entries from domain patterns (with the trie's wildcards) to
// addresses or aliases, consulted before any DNS query, with the system hosts file as the
// fallback for names without an entry. A table is built once by the configuration parser and
// published whole in the facade's DefaultHosts slot; it never changes after that, so readers
// take no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/common/atomic/typed.h"
#include "kernel/component/resolver/host_value.h"
#include "kernel/component/resolver/hosts/hosts_file.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/trie/domain_trie.h"

namespace zelk::resolver {

// Consult the system hosts file for names without an entry; set by the DNS apply from
// `use-system-hosts` whenever DNS is enabled.
inline atomic::Bool UseSystemHosts{false};
// DISABLE_SYSTEM_HOSTS, read once at start: switches the system hosts file off regardless of
// UseSystemHosts.
atomic::Bool& DisableSystemHosts();

class Hosts final : public HostsTable {
 public:
  // `systemFile` is the fallback file's reader (the process's /etc/hosts by default).
  explicit Hosts(trie::DomainTrie<HostValue> entries = {}, hosts::HostsFile* systemFile = &hosts::SystemHostsFile())
      : trie_(std::move(entries)), system_file_(systemFile) {}

  // wantAlias false: aliases are followed (through wildcard entries too) until an address
  // entry; found means one was reached. wantAlias true: found only when the name's own entry
  // is an alias, which is given without following it. Either way the last entry reached is
  // handed back. A chain that comes back to an entry it passed ends not found.
  std::pair<HostValue, bool> Search(std::string_view name, bool wantAlias) const;

  // The facade's contract: the addresses of an address lookup, empty when not found.
  std::vector<IPAddr> Lookup(const std::string& host) const override;

  const trie::DomainTrie<HostValue>& Trie() const { return trie_; }
  trie::DomainTrie<HostValue>& Trie() { return trie_; }

 private:
  trie::DomainTrie<HostValue> trie_;
  hosts::HostsFile* system_file_;
};
using HostsPtr = std::shared_ptr<const Hosts>;

// The addresses of the machine's interfaces that are neither loopback nor link-local: what
// the value "lan" stands for.
using LanAddressLister = std::function<Result<std::vector<std::string>>()>;
Result<std::vector<std::string>> SystemLanAddresses();

// The table of the configuration's `hosts` section (pattern to its value's texts, in document
// order): localhost first maps to 127.0.0.1, "lan" becomes the LAN addresses, a value that is
// no entry fails the parse ("%s is not a valid value"), as does an alias whose chain leads back
// to its own pattern; an invalid pattern is skipped with a warning. The result is compacted.
Result<std::shared_ptr<Hosts>> ParseHosts(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries,
                                          const LanAddressLister& lan = SystemLanAddresses,
                                          hosts::HostsFile* systemFile = &hosts::SystemHostsFile());

// One entry of the section: its pattern, its value's texts and the value as the document wrote
// it, which names a value that is no entry ("%s is not a valid value"). An alias chain that
// comes back to its own pattern or to an entry it passed fails with "%s, there is a cycle in
// domain name mapping".
struct HostsEntry {
  std::string Pattern;
  std::vector<std::string> Texts;
  std::string Written;
};
Result<std::shared_ptr<Hosts>> ParseHostsEntries(const std::vector<HostsEntry>& entries,
                                                 const LanAddressLister& lan = SystemLanAddresses,
                                                 hosts::HostsFile* systemFile = &hosts::SystemHostsFile());

}  // namespace zelk::resolver
