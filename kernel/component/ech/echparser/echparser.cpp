/*
 * Turns ECHConfig records into structs and back. ParseECHConfigList checks the list length, then
 * walks the records by their declared lengths and hands the remaining bytes to ParseECHConfig.
 * That function takes the fields in wire order from a Reader, so the first field that cannot be
 * read names the error. Marshalling builds each variable block in a buffer of its own, because its
 * length prefix can only be written once the size is known. Only parsing fills raw; marshalling
 * neither reads nor sets it.
 */
#include "kernel/component/ech/echparser/echparser.h"

#include <optional>

namespace zelk::ech::echparser {
namespace {

// A bounds-checked big-endian reader: every read either takes its bytes or fails and leaves
// the reader where it was.
class Reader {
 public:
  // Holds a view, not a copy: the input must outlive the reader and the spans that Prefixed hands
  // out.
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool Empty() const { return data_.empty(); }

  bool U8(uint8_t& v) {
    if (data_.size() < 1) return false;
    v = data_[0];
    data_ = data_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (data_.size() < 2) return false;
    // High byte first: 0xfe, 0x0d gives 0xfe0d.
    v = static_cast<uint16_t>((data_[0] << 8) | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }
  // Bytes after a length prefix of prefix_size (1 or 2) bytes.
  bool Prefixed(int prefix_size, std::span<const uint8_t>& out) {
    std::size_t n = 0;
    if (prefix_size == 1) {
      if (data_.size() < 1) return false;
      n = data_[0];
    } else {
      if (data_.size() < 2) return false;
      n = static_cast<std::size_t>((data_[0] << 8) | data_[1]);
    }
    // Nothing is consumed until prefix and body are both known to be present. With 00 05 01 and a
    // 2-byte prefix, n is 5, 7 bytes are needed and 3 are there, so it fails with data_ unmoved.
    if (data_.size() < static_cast<std::size_t>(prefix_size) + n) return false;
    out = data_.subspan(prefix_size, n);
    data_ = data_.subspan(prefix_size + n);
    return true;
  }
  // Copies the block, so the result may outlive the input.
  bool PrefixedBytes(int prefix_size, std::vector<uint8_t>& out) {
    std::span<const uint8_t> s;
    if (!Prefixed(prefix_size, s)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }

 private:
  std::span<const uint8_t> data_;
};

std::unexpected<Error> Malformed(std::string field) { return Fail(EchConfigErr{std::move(field)}.ToError()); }

// Keeps only the low 16 bits; callers pass 16-bit fields or a size that PutPrefixed has already
// limited.
void Put16(std::vector<uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Appends a length-prefixed block; false when it does not fit the prefix.
bool PutPrefixed(std::vector<uint8_t>& out, int prefix_size, std::span<const uint8_t> body) {
  const std::size_t limit = prefix_size == 1 ? 0xff : 0xffff;
  // Checked before the first write, so a refused block leaves out unchanged.
  if (body.size() > limit) return false;
  if (prefix_size == 1) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else {
    Put16(out, body.size());
  }
  out.insert(out.end(), body.begin(), body.end());
  return true;
}

Error TooLarge() { return Error("tls: ECHConfig too large", ErrorKind::kInvalidArgument); }

}  // namespace

std::string EchConfigErr::Message() const {
  // The list parser leaves the field empty when a record is too short to hold its 4-byte header.
  if (field.empty()) return "tls: malformed ECHConfig";
  return "tls: malformed ECHConfig, invalid " + field + " field";
}

Error EchConfigErr::ToError() const { return Error(Message(), ErrorKind::kInvalidArgument); }

Result<ParsedECHConfig> ParseECHConfig(std::span<const uint8_t> data) {
  Reader r(data);
  ParsedECHConfig out;
  ECHConfig& ec = out.config;
  if (!r.U16(ec.Version)) return Malformed("version");
  if (!r.U16(ec.Length)) return Malformed("length");
  // Must come before the version check: the list parser steps over skipped records too, and relies
  // on Length + 4 bytes being there. The input fe 0d 00 09 alone needs 13 bytes and has 4, so it
  // fails here.
  if (data.size() < std::size_t{ec.Length} + 4) return Malformed("length");
  if (ec.Version != kVersion) {
    out.skip = true;
    // Clears the Version and Length already stored, so a skipped record leaves an empty config.
    out.config = {};
    return out;
  }
  // Kept byte for byte, because the HPKE info of the handshake covers the record exactly as
  // published.
  ec.raw.assign(data.begin(), data.begin() + ec.Length + 4);
  if (!r.U8(ec.ConfigID)) return Malformed("config_id");
  if (!r.U16(ec.KemID)) return Malformed("kem_id");
  if (!r.PrefixedBytes(2, ec.PublicKey)) return Malformed("public_key");
  std::span<const uint8_t> suites;
  if (!r.Prefixed(2, suites)) return Malformed("cipher_suites");
  // Each suite takes 4 bytes, so a block that is not a multiple of 4 fails on the incomplete pair.
  // An empty block is accepted and gives no suites.
  for (Reader s(suites); !s.Empty();) {
    ECHCipher c;
    if (!s.U16(c.KDFID)) return Malformed("cipher_suites kdf_id");
    if (!s.U16(c.AEADID)) return Malformed("cipher_suites aead_id");
    ec.SymmetricCipherSuite.push_back(c);
  }
  if (!r.U8(ec.MaxNameLength)) return Malformed("maximum_name_length");
  if (!r.PrefixedBytes(1, ec.PublicName)) return Malformed("public_name");
  std::span<const uint8_t> extensions;
  if (!r.Prefixed(2, extensions)) return Malformed("extensions");
  for (Reader e(extensions); !e.Empty();) {
    ECHExtension x;
    if (!e.U16(x.Type)) return Malformed("extensions type");
    if (!e.PrefixedBytes(2, x.Data)) return Malformed("extensions data");
    ec.Extensions.push_back(std::move(x));
  }
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  // The size test comes first: it guards both index reads and keeps size() - 2 from wrapping
  // around. 00 03 followed by three bytes passes.
  if (data.size() < 2 || static_cast<std::size_t>((data[0] << 8) | data[1]) != data.size() - 2) {
    return Fail(Error("tls: malformed ECHConfigList", ErrorKind::kInvalidArgument));
  }
  std::vector<ECHConfig> configs;
  std::span<const uint8_t> rest = data.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return Malformed("");
    // Taken from the header bytes, not from the parsed config, whose Length is 0 for a skipped
    // record.
    const std::size_t length = static_cast<std::size_t>((rest[2] << 8) | rest[3]);
    auto parsed = ParseECHConfig(rest);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->skip) configs.push_back(std::move(parsed->config));
    rest = rest.subspan(length + 4);  // ParseECHConfig checked that these bytes exist
  }
  return configs;
}

Result<std::vector<uint8_t>> MarshalECHConfig(const ECHConfig& c) {
  std::vector<uint8_t> body;
  body.push_back(c.ConfigID);
  Put16(body, c.KemID);
  if (!PutPrefixed(body, 2, c.PublicKey)) return Fail(TooLarge());
  std::vector<uint8_t> suites;
  for (const auto& s : c.SymmetricCipherSuite) {
    Put16(suites, s.KDFID);
    Put16(suites, s.AEADID);
  }
  if (!PutPrefixed(body, 2, suites)) return Fail(TooLarge());
  body.push_back(c.MaxNameLength);
  if (!PutPrefixed(body, 1, c.PublicName)) return Fail(TooLarge());
  std::vector<uint8_t> extensions;
  for (const auto& x : c.Extensions) {
    Put16(extensions, x.Type);
    if (!PutPrefixed(extensions, 2, x.Data)) return Fail(TooLarge());
  }
  if (!PutPrefixed(body, 2, extensions)) return Fail(TooLarge());
  std::vector<uint8_t> out;
  // The version and length come from here, not from c.Version and c.Length.
  Put16(out, kVersion);
  // The whole can be too large even when each block fits: a 40000-byte key and 40000 bytes of
  // extensions together exceed 65535.
  if (!PutPrefixed(out, 2, body)) return Fail(TooLarge());
  return out;
}

// Records carry their own lengths, so they are simply joined. No configs gives 00 00, which
// ParseECHConfigList reads as an empty list.
Result<std::vector<uint8_t>> MarshalECHConfigList(std::span<const ECHConfig> configs) {
  std::vector<uint8_t> records;
  for (const auto& c : configs) {
    auto one = MarshalECHConfig(c);
    if (!one) return Fail(one.error());
    records.insert(records.end(), one->begin(), one->end());
  }
  std::vector<uint8_t> out;
  if (!PutPrefixed(out, 2, records)) return Fail(TooLarge());
  return out;
}

}  // namespace zelk::ech::echparser
