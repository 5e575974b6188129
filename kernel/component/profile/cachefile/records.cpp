/*
 * Converts the cache records to MessagePack maps and back. The encoders write a fixed set of
 * pairs; the decoders share EachField, which walks the map and lets a lambda pick the keys it
 * knows. Keys may therefore come in any order, and a missing one leaves its field as it was.
 */
#include "kernel/component/profile/cachefile/records.h"

#include <cstring>

#include "kernel/common/msgpack/msgpack.h"

namespace zelk::cachefile {
namespace {

// Walks a map with text keys, handing each key to `field`, which reads its value (or returns
// false to have it skipped). A nil value leaves the field at zero.
template <class F>
Result<void> EachField(msgpack::Reader& r, F&& field) {
  auto n = r.MapHeader();
  if (!n) return Fail(n.error());
  for (uint32_t i = 0; i < *n; ++i) {
    auto key = r.Str();
    if (!key) return Fail(key.error());
    if (r.NextIsNil()) continue;
    // The callback shares the reader with this loop. It must consume exactly one value when it
    // returns true and nothing when it returns false, or the next key is read from the wrong
    // place.
    auto handled = field(*key);
    if (!handled) return Fail(handled.error());
    if (!*handled) {
      if (auto ok = r.Skip(); !ok) return ok;
    }
  }
  return {};
}

Result<bool> ReadTime(msgpack::Reader& r, std::chrono::system_clock::time_point& out) {
  auto t = r.Time();
  if (!t) return Fail(t.error());
  out = t->ToTimePoint();
  return true;
}

Result<bool> ReadBytes(msgpack::Reader& r, std::string& out) {
  auto b = r.Bin();
  if (!b) return Fail(b.error());
  out = std::string(*b);
  return true;
}

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& record) {
  msgpack::Writer w;
  // Must equal the number of pairs written below: the reader takes its loop count from it.
  w.MapHeader(3);
  w.Str("Hash"), w.Bin(record.Hash);
  w.Str("ETag"), w.Str(record.ETag);
  w.Str("Time"), w.Time(msgpack::Timestamp::FromTimePoint(record.Time));
  return w.Take();
}

Result<void> DecodeEtagWithHash(std::string_view bytes, EtagWithHash& out) {
  msgpack::Reader r(bytes);
  return EachField(r, [&](std::string_view key) -> Result<bool> {
    if (key == "Hash") {
      auto b = r.Bin();
      if (!b) return Fail(b.error());
      // Checked before the copy, which would otherwise run past the 16-byte array or fill only
      // part of it.
      if (b->size() != out.Hash.size()) return Fail(Error("invalid hash length"));
      std::memcpy(out.Hash.data(), b->data(), b->size());
    } else if (key == "ETag") {
      return ReadBytes(r, out.ETag);
    } else if (key == "Time") {
      return ReadTime(r, out.Time);
    } else {
      return false;
    }
    return true;
  });
}

std::string EncodeStorageData(const StorageData& record) {
  msgpack::Writer w;
  w.MapHeader(2);
  w.Str("Data"), w.Bin(record.Data);
  w.Str("Time"), w.Time(msgpack::Timestamp::FromTimePoint(record.Time));
  return w.Take();
}

Result<StorageData> DecodeStorageData(std::string_view bytes) {
  // Decodes into a local, so unlike DecodeEtagWithHash a failure hands no half-filled record to
  // the caller.
  StorageData out;
  msgpack::Reader r(bytes);
  auto ok = EachField(r, [&](std::string_view key) -> Result<bool> {
    if (key == "Data") return ReadBytes(r, out.Data);
    if (key == "Time") return ReadTime(r, out.Time);
    return false;
  });
  if (!ok) return Fail(ok.error());
  return out;
}

}  // namespace zelk::cachefile
