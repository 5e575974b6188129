// The option records of a `proxy-groups` entry: the keys every kind reads, and those of one
// kind, decoded from the same entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/adapter/outboundgroup/groupbase.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::adapter::outboundgroup {

// Holds the settings of a group entry as plain records, each with a static table that ties its
// members to the entry's keys. The common record serves every kind, and the small ones after it
// add what a single kind needs. A new setting needs both a member and a line in kFields, since the
// table is what links a key to it. The values given here are the defaults. BaseOptionOf then
// carries part of the common record into the options of the group base.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int Interval = 0;     // seconds
  int TestTimeout = 0;  // milliseconds
  int MaxFailedTimes = 0;
  std::string EmptyFallback;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;

  static constexpr std::string_view kTypeName = "GroupCommonOption";
  static constexpr auto kFields = structure::Fields(
      structure::Field("name", &GroupCommonOption::Name), structure::Field("type", &GroupCommonOption::Type),
      structure::Field("proxies", &GroupCommonOption::Proxies, structure::kOmitEmpty),
      structure::Field("use", &GroupCommonOption::Use, structure::kOmitEmpty),
      structure::Field("url", &GroupCommonOption::URL, structure::kOmitEmpty),
      structure::Field("interval", &GroupCommonOption::Interval, structure::kOmitEmpty),
      structure::Field("timeout", &GroupCommonOption::TestTimeout, structure::kOmitEmpty),
      structure::Field("max-failed-times", &GroupCommonOption::MaxFailedTimes, structure::kOmitEmpty),
      structure::Field("empty-fallback", &GroupCommonOption::EmptyFallback, structure::kOmitEmpty),
      structure::Field("lazy", &GroupCommonOption::Lazy, structure::kOmitEmpty),
      structure::Field("disable-udp", &GroupCommonOption::DisableUDP, structure::kOmitEmpty),
      structure::Field("filter", &GroupCommonOption::Filter, structure::kOmitEmpty),
      structure::Field("exclude-filter", &GroupCommonOption::ExcludeFilter, structure::kOmitEmpty),
      structure::Field("exclude-type", &GroupCommonOption::ExcludeType, structure::kOmitEmpty),
      structure::Field("expected-status", &GroupCommonOption::ExpectedStatus, structure::kOmitEmpty),
      structure::Field("include-all", &GroupCommonOption::IncludeAll, structure::kOmitEmpty),
      structure::Field("include-all-proxies", &GroupCommonOption::IncludeAllProxies, structure::kOmitEmpty),
      structure::Field("include-all-providers", &GroupCommonOption::IncludeAllProviders, structure::kOmitEmpty),
      structure::Field("hidden", &GroupCommonOption::Hidden, structure::kOmitEmpty),
      structure::Field("icon", &GroupCommonOption::Icon, structure::kOmitEmpty));
};

// Kept apart from the common record, so this key is tied to selector groups only.
struct SelectorOption {
  std::string DefaultSelected;
  static constexpr std::string_view kTypeName = "SelectorOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("default-selected", &SelectorOption::DefaultSelected, structure::kOmitEmpty));
};

// The 16-bit type limits the tolerance to 65535 ms, the same range as the delays that URL tests
// return.
struct URLTestOption {
  uint16_t Tolerance = 0;  // milliseconds
  static constexpr std::string_view kTypeName = "URLTestOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("tolerance", &URLTestOption::Tolerance, structure::kOmitEmpty));
};

// The name is stored as plain text and checked later by NewStrategy, where an empty one means
// consistent hashing.
struct LoadBalanceOption {
  std::string Strategy;
  static constexpr std::string_view kTypeName = "LoadBalanceOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("strategy", &LoadBalanceOption::Strategy, structure::kOmitEmpty));
};

// Has no keys of its own; the empty table gives it the same shape as the other records.
struct FallbackOption {
  static constexpr std::string_view kTypeName = "FallbackOption";
  static constexpr auto kFields = structure::Fields();
};

// The group base options of a kind, from the common keys.
GroupBaseOption BaseOptionOf(api::AdapterType kind, api::ProxyPtr emptyFallback,
                             std::vector<ProxyProviderPtr> providers, const GroupCommonOption& option);

}  // namespace zelk::adapter::outboundgroup
