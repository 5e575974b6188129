/*
 * Decodes the geo data records from their wire bytes. Every decoder runs the same field walk with
 * a callback that picks the fields it knows and calls the decoder of the nested message where
 * there is one, so an error deep inside travels up through each level and ends the outermost
 * decode. Strings are copied into the records, which therefore do not depend on the input bytes
 * afterwards. The list decoders either collect every entry or keep the one whose code was asked
 * for.
 */
#include "kernel/component/geodata/router/messages.h"

#include "kernel/common/protowire/reader.h"
#include "kernel/common/structure/scalar.h"

namespace zelk::geodata::router {
namespace {

using protowire::Field;
using protowire::WireType;

// Calls `on` with every field of the message; the first error of either ends the walk.
template <class F>
Result<void> Fields(std::string_view bytes, F&& on) {
  protowire::Reader r(bytes);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    // Fields arrive in the order of the bytes. A callback that does not know a field returns
    // success, and the walk moves on to the next one.
    if (auto ok = on(*f); !ok) return ok;
  }
  return {};
}

// Both the number and the wire type must fit, so the caller never reads Scalar from a bytes field
// or Bytes from a varint.
bool Is(const Field& f, uint32_t number, WireType type) { return f.Number == number && f.Type == type; }

Result<Domain_Attribute> DecodeAttribute(std::string_view bytes) {
  Domain_Attribute a;
  auto ok = Fields(bytes, [&](const Field& f) -> Result<void> {
    if (Is(f, 1, WireType::kBytes)) a.Key = f.Bytes;
    // Fields 2 and 3 share one variant: whichever comes last in the bytes wins, and with neither
    // present it stays monostate.
    if (Is(f, 2, WireType::kVarint)) a.TypedValue = f.Scalar != 0;
    if (Is(f, 3, WireType::kVarint)) a.TypedValue = static_cast<int64_t>(f.Scalar);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return a;
}

Result<Domain> DecodeDomain(std::string_view bytes) {
  Domain d;
  auto ok = Fields(bytes, [&](const Field& f) -> Result<void> {
    // A missing field leaves the type at Plain. The value is not checked here, so a varint of 64
    // one bits becomes type -1 and is left to the matcher builders.
    if (Is(f, 1, WireType::kVarint)) d.Type = static_cast<Domain_Type>(protowire::AsInt32(f.Scalar));
    if (Is(f, 2, WireType::kBytes)) d.Value = f.Bytes;
    if (Is(f, 3, WireType::kBytes)) {
      auto a = DecodeAttribute(f.Bytes);
      if (!a) return Fail(a.error());
      d.Attribute.push_back(std::move(*a));
    }
    return {};
  });
  if (!ok) return Fail(ok.error());
  return d;
}

Result<CIDR> DecodeCidr(std::string_view bytes) {
  CIDR c;
  auto ok = Fields(bytes, [&](const Field& f) -> Result<void> {
    if (Is(f, 1, WireType::kBytes)) c.Ip = f.Bytes;
    // Keeps the low 32 bits only: 4294967304 would be read as 8. Neither the length of the address
    // nor the range of the prefix is checked here; NewGeoIPMatcher does that.
    if (Is(f, 2, WireType::kVarint)) c.Prefix = static_cast<uint32_t>(f.Scalar);
    return {};
  });
  if (!ok) return Fail(ok.error());
  return c;
}

// Walks the entries of a list, decoding each with `decode` and handing it to `take`.
template <class T, class Decode, class Take>
Result<void> Entries(std::string_view bytes, Decode&& decode, Take&& take) {
  return Fields(bytes, [&](const Field& f) -> Result<void> {
    if (!Is(f, 1, WireType::kBytes)) return {};
    Result<T> entry = decode(f.Bytes);
    if (!entry) return Fail(entry.error());
    take(std::move(*entry));
    return {};
  });
}

template <class T, class Decode>
Result<std::optional<T>> FindEntry(std::string_view bytes, std::string_view code, Decode&& decode) {
  std::optional<T> found;
  auto ok = Entries<T>(bytes, decode, [&](T&& entry) {
    // With the codes "us", "Cn" and "cN", a search for "CN" keeps the second entry. The third is
    // decoded and dropped, not merged into it.
    if (!found && structure::EqualFold(entry.CountryCode, code)) found = std::move(entry);
  });
  if (!ok) return Fail(ok.error());
  // An empty optional is a success, which lets callers tell an absent code from broken bytes.
  return found;
}

}  // namespace

Result<GeoSite> DecodeGeoSite(std::string_view bytes) {
  GeoSite s;
  auto ok = Fields(bytes, [&](const Field& f) -> Result<void> {
    // A repeated code overwrites the earlier one, while domains add up in file order.
    if (Is(f, 1, WireType::kBytes)) s.CountryCode = f.Bytes;
    if (Is(f, 2, WireType::kBytes)) {
      auto d = DecodeDomain(f.Bytes);
      if (!d) return Fail(d.error());
      s.Domain.push_back(std::move(*d));
    }
    return {};
  });
  if (!ok) return Fail(ok.error());
  return s;
}

Result<GeoIP> DecodeGeoIP(std::string_view bytes) {
  GeoIP g;
  auto ok = Fields(bytes, [&](const Field& f) -> Result<void> {
    if (Is(f, 1, WireType::kBytes)) g.CountryCode = f.Bytes;
    if (Is(f, 2, WireType::kBytes)) {
      auto c = DecodeCidr(f.Bytes);
      if (!c) return Fail(c.error());
      g.Cidr.push_back(std::move(*c));
    }
    // Any varint other than zero reads as true.
    if (Is(f, 3, WireType::kVarint)) g.ReverseMatch = f.Scalar != 0;
    return {};
  });
  if (!ok) return Fail(ok.error());
  return g;
}

Result<GeoSiteList> DecodeGeoSiteList(std::string_view bytes) {
  GeoSiteList list;
  auto ok = Entries<GeoSite>(bytes, DecodeGeoSite, [&](GeoSite&& e) { list.Entry.push_back(std::move(e)); });
  if (!ok) return Fail(ok.error());
  return list;
}

Result<GeoIPList> DecodeGeoIPList(std::string_view bytes) {
  GeoIPList list;
  auto ok = Entries<GeoIP>(bytes, DecodeGeoIP, [&](GeoIP&& e) { list.Entry.push_back(std::move(e)); });
  if (!ok) return Fail(ok.error());
  return list;
}

Result<std::optional<GeoSite>> DecodeGeoSiteListEntry(std::string_view bytes, std::string_view code) {
  return FindEntry<GeoSite>(bytes, code, DecodeGeoSite);
}

Result<std::optional<GeoIP>> DecodeGeoIPListEntry(std::string_view bytes, std::string_view code) {
  return FindEntry<GeoIP>(bytes, code, DecodeGeoIP);
}

}  // namespace zelk::geodata::router
