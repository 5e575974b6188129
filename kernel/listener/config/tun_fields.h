// The TUN option keys, declared once. The document's `tun` section, the listener's record, the
// typed "tun" inbound and the control interface's TUN patch all hold the same keys; they differ
// only in how a value is held (plain or optional, a list or a list that may be absent, a prefix
// read from text or already parsed), so each is this record over a family of value forms, and
// moving settings from one to another is one walk over the shared table (ConvertTunFields).
//
// A family F provides:
//   template <class T> using Value   a scalar setting (T, or std::optional<T> in a patch)
//   template <class T> using List    a list setting (a vector, or an optional vector)
//   Prefix, Address                  the element types of the prefix and address lists
//   Switch                           the type of `enable` (a family without the key takes any
//                                    value there and ignores it)
//   template <class T> using Patched a setting the control interface's patch may replace (T, or
//                                    structure::Value in the patch, which takes and drops it)
//   kDocumentDefaults                the document's defaults (auto-route and auto-detect-interface
//                                    on, recvmsgx on, one processor per channel) instead of zeroes
//   kFixedKeyFlags                   the flags of the keys the document always writes (enable,
//                                    device, stack, dns-hijack, auto-route, auto-detect-interface,
//                                    file-descriptor); the other keys are kOmitEmpty
//   kTypeName                        the record's name in decoding errors
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/api/enums.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"

namespace zelk::listener::config {

// The form most families share: plain values and lists, `enable` a bool, every key one a patch
// may replace, zero defaults, every key but the fixed ones omitted when empty. A family derives
// from it and names what differs (at least Prefix, Address and kTypeName).
struct TunPlainForm {
  template <class T>
  using Value = T;
  template <class T>
  using List = std::vector<T>;
  using Switch = bool;
  template <class T>
  using Patched = T;
  static constexpr bool kDocumentDefaults = false;
  static constexpr unsigned kFixedKeyFlags = 0;
};

template <class F>
struct TunFields {
  template <class T>
  using V = typename F::template Value<T>;
  template <class T>
  using L = typename F::template List<T>;
  template <class T>
  using P = typename F::template Patched<T>;
  using Prefix = typename F::Prefix;
  using Address = typename F::Address;

  // A default the document gives a key; the other families start from zero.
  template <class T>
  static constexpr V<T> Initial(T document_value) {
    if constexpr (F::kDocumentDefaults)
      return document_value;
    else
      return V<T>{};
  }

  typename F::Switch Enable{};
  V<std::string> Device{};
  V<api::TUNStack> Stack{};
  L<std::string> DNSHijack{};
  V<bool> AutoRoute = Initial<bool>(true);
  V<bool> AutoDetectInterface = Initial<bool>(true);
  V<std::uint32_t> MTU{};
  V<bool> GSO{};
  V<std::uint32_t> GSOMaxSize{};
  L<Prefix> Inet6Address{};
  V<std::int64_t> IPRoute2TableIndex{};
  V<std::int64_t> IPRoute2RuleIndex{};
  V<bool> AutoRedirect{};
  V<std::uint32_t> AutoRedirectInputMark{};
  V<std::uint32_t> AutoRedirectOutputMark{};
  V<std::int64_t> AutoRedirectIPRoute2FallbackRuleIndex{};
  L<Address> LoopbackAddress{};
  V<bool> StrictRoute{};
  L<Prefix> RouteAddress{};
  L<std::string> RouteAddressSet{};
  L<Prefix> RouteExcludeAddress{};
  L<std::string> RouteExcludeAddressSet{};
  L<std::string> IncludeInterface{};
  L<std::string> ExcludeInterface{};
  L<std::uint32_t> IncludeUID{};
  L<std::string> IncludeUIDRange{};
  L<std::uint32_t> ExcludeUID{};
  L<std::string> ExcludeUIDRange{};
  P<L<std::uint16_t>> ExcludeSrcPort{};
  P<L<std::string>> ExcludeSrcPortRange{};
  P<L<std::uint16_t>> ExcludeDstPort{};
  P<L<std::string>> ExcludeDstPortRange{};
  L<std::int64_t> IncludeAndroidUser{};
  L<std::string> IncludePackage{};
  L<std::string> ExcludePackage{};
  L<std::string> IncludeMACAddress{};
  L<std::string> ExcludeMACAddress{};
  V<bool> EndpointIndependentNat{};
  V<std::int64_t> UDPTimeout{};   // seconds
  V<std::int64_t> ICMPTimeout{};  // seconds
  P<V<bool>> DisableICMPForwarding{};
  V<std::int64_t> FileDescriptor{};
  L<Prefix> Inet4RouteAddress{};
  L<Prefix> Inet6RouteAddress{};
  L<Prefix> Inet4RouteExcludeAddress{};
  L<Prefix> Inet6RouteExcludeAddress{};
  V<bool> RecvMsgX = Initial<bool>(true);
  V<bool> SendMsgX{};
  V<std::int64_t> ProcessorsPerChannel = Initial<std::int64_t>(1);

  static constexpr std::string_view kTypeName = F::kTypeName;
  static constexpr unsigned kFixed = F::kFixedKeyFlags;
  static constexpr unsigned kOmit = structure::kOmitEmpty;
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &TunFields::Enable, kFixed), structure::Field("device", &TunFields::Device, kFixed),
      structure::Field("stack", &TunFields::Stack, kFixed),
      structure::Field("dns-hijack", &TunFields::DNSHijack, kFixed),
      structure::Field("auto-route", &TunFields::AutoRoute, kFixed),
      structure::Field("auto-detect-interface", &TunFields::AutoDetectInterface, kFixed),
      structure::Field("mtu", &TunFields::MTU, kOmit), structure::Field("gso", &TunFields::GSO, kOmit),
      structure::Field("gso-max-size", &TunFields::GSOMaxSize, kOmit),
      structure::Field("inet6-address", &TunFields::Inet6Address, kOmit),
      structure::Field("iproute2-table-index", &TunFields::IPRoute2TableIndex, kOmit),
      structure::Field("iproute2-rule-index", &TunFields::IPRoute2RuleIndex, kOmit),
      structure::Field("auto-redirect", &TunFields::AutoRedirect, kOmit),
      structure::Field("auto-redirect-input-mark", &TunFields::AutoRedirectInputMark, kOmit),
      structure::Field("auto-redirect-output-mark", &TunFields::AutoRedirectOutputMark, kOmit),
      structure::Field("auto-redirect-iproute2-fallback-rule-index", &TunFields::AutoRedirectIPRoute2FallbackRuleIndex,
                       kOmit),
      structure::Field("loopback-address", &TunFields::LoopbackAddress, kOmit),
      structure::Field("strict-route", &TunFields::StrictRoute, kOmit),
      structure::Field("route-address", &TunFields::RouteAddress, kOmit),
      structure::Field("route-address-set", &TunFields::RouteAddressSet, kOmit),
      structure::Field("route-exclude-address", &TunFields::RouteExcludeAddress, kOmit),
      structure::Field("route-exclude-address-set", &TunFields::RouteExcludeAddressSet, kOmit),
      structure::Field("include-interface", &TunFields::IncludeInterface, kOmit),
      structure::Field("exclude-interface", &TunFields::ExcludeInterface, kOmit),
      structure::Field("include-uid", &TunFields::IncludeUID, kOmit),
      structure::Field("include-uid-range", &TunFields::IncludeUIDRange, kOmit),
      structure::Field("exclude-uid", &TunFields::ExcludeUID, kOmit),
      structure::Field("exclude-uid-range", &TunFields::ExcludeUIDRange, kOmit),
      structure::Field("exclude-src-port", &TunFields::ExcludeSrcPort, kOmit),
      structure::Field("exclude-src-port-range", &TunFields::ExcludeSrcPortRange, kOmit),
      structure::Field("exclude-dst-port", &TunFields::ExcludeDstPort, kOmit),
      structure::Field("exclude-dst-port-range", &TunFields::ExcludeDstPortRange, kOmit),
      structure::Field("include-android-user", &TunFields::IncludeAndroidUser, kOmit),
      structure::Field("include-package", &TunFields::IncludePackage, kOmit),
      structure::Field("exclude-package", &TunFields::ExcludePackage, kOmit),
      structure::Field("include-mac-address", &TunFields::IncludeMACAddress, kOmit),
      structure::Field("exclude-mac-address", &TunFields::ExcludeMACAddress, kOmit),
      structure::Field("endpoint-independent-nat", &TunFields::EndpointIndependentNat, kOmit),
      structure::Field("udp-timeout", &TunFields::UDPTimeout, kOmit),
      structure::Field("icmp-timeout", &TunFields::ICMPTimeout, kOmit),
      structure::Field("disable-icmp-forwarding", &TunFields::DisableICMPForwarding, kOmit),
      structure::Field("file-descriptor", &TunFields::FileDescriptor, kFixed),
      structure::Field("inet4-route-address", &TunFields::Inet4RouteAddress, kOmit),
      structure::Field("inet6-route-address", &TunFields::Inet6RouteAddress, kOmit),
      structure::Field("inet4-route-exclude-address", &TunFields::Inet4RouteExcludeAddress, kOmit),
      structure::Field("inet6-route-exclude-address", &TunFields::Inet6RouteExcludeAddress, kOmit),
      structure::Field("recvmsgx", &TunFields::RecvMsgX, kOmit),
      structure::Field("sendmsgx", &TunFields::SendMsgX, kOmit),
      structure::Field("processors-per-channel", &TunFields::ProcessorsPerChannel, kOmit));

  friend bool operator==(const TunFields&, const TunFields&) = default;
};

namespace tun_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// One setting from one family's form into another's. Element conversions that are not a plain
// assignment are the `convert` callable's: convert(from_element, to_element).
template <class From, class To, class Convert>
void ConvertValue(const From& from, To& to, const Convert& convert) {
  if constexpr (std::is_same_v<From, structure::Value> || std::is_same_v<To, structure::Value>) {
    // A key one side does not carry: nothing moves.
  } else if constexpr (IsOptional<From>::value && IsOptional<To>::value) {
    if (!from) {
      to.reset();
      return;
    }
    ConvertValue(*from, to.emplace(), convert);
  } else if constexpr (IsOptional<From>::value) {
    if (from)
      ConvertValue(*from, to, convert);
    else
      to = To{};
  } else if constexpr (IsOptional<To>::value) {
    ConvertValue(from, to.emplace(), convert);
  } else if constexpr (IsVector<From>::value && IsVector<To>::value) {
    to.clear();
    to.reserve(from.size());
    for (const auto& item : from) ConvertValue(item, to.emplace_back(), convert);
  } else if constexpr (std::is_assignable_v<To&, const From&>) {
    to = from;
  } else {
    convert(from, to);
  }
}

// The same, but an absent optional leaves the target as it is: a patch over settings.
template <class From, class To, class Convert>
void OverlayValue(const From& from, To& to, const Convert& convert) {
  if constexpr (IsOptional<From>::value && !IsOptional<To>::value) {
    if (from) ConvertValue(*from, to, convert);
  } else if constexpr (IsOptional<From>::value) {
    if (from) ConvertValue(from, to, convert);
  } else {
    ConvertValue(from, to, convert);
  }
}

template <class From, class To, class Fn, std::size_t... I>
void ZipTunFields(const TunFields<From>& from, TunFields<To>& to, const Fn& fn, std::index_sequence<I...>) {
  (fn(from.*structure::FieldAt<I>(TunFields<From>::kFields).member,
      to.*structure::FieldAt<I>(TunFields<To>::kFields).member),
   ...);
}

// fn(from's member, to's member) for every key of the one table.
template <class From, class To, class Fn>
void ZipTunFields(const TunFields<From>& from, TunFields<To>& to, const Fn& fn) {
  ZipTunFields(from, to, fn, std::make_index_sequence<decltype(TunFields<From>::kFields)::kSize>{});
}
}  // namespace tun_detail

// Every key from one family's record into another's.
template <class From, class To, class Convert>
void ConvertTunFields(const TunFields<From>& from, TunFields<To>& to, const Convert& convert) {
  tun_detail::ZipTunFields(from, to, [&](const auto& f, auto& t) { tun_detail::ConvertValue(f, t, convert); });
}

// The keys a patch holds over settings; its absent keys leave them as they are.
template <class From, class To, class Convert>
void OverlayTunFields(const TunFields<From>& patch, TunFields<To>& to, const Convert& convert) {
  tun_detail::ZipTunFields(patch, to, [&](const auto& f, auto& t) { tun_detail::OverlayValue(f, t, convert); });
}

}  // namespace zelk::listener::config
