// A DNS message (RFC 1035) with EDNS0 (RFC 6891) as plain values: the header, the questions
// and the resource records of the three sections. Record data of the common types is kept
// typed (addresses, names, texts); every other type keeps its bytes as they came. Names are
// absolute presentation texts ("www.example.com.", "." for the root) in which a dot or
// backslash inside a label is written "\." or "\\" and any other byte outside the printable
// ASCII range as "\DDD" (decimal), so every wire name has exactly one text.
//
// Parse is strict: every length and count is checked against the bytes present, compression
// pointers must point backwards (so they cannot loop), names stay within 255 octets and typed
// record data must fill its declared length exactly. Bytes after the last record are ignored.
// Pack compresses names (in questions, owner names and the data of NS, CNAME, PTR, MX and SOA,
// as RFC 3597 allows) and writes the OPT record last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kernel/common/errors/error.h"

namespace zelk::dns::message {

// Record types and classes this codec reads into typed data, and a few the resolver names.
namespace type {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t NS = 2;
inline constexpr uint16_t CNAME = 5;
inline constexpr uint16_t SOA = 6;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t MX = 15;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t OPT = 41;
inline constexpr uint16_t SVCB = 64;
inline constexpr uint16_t HTTPS = 65;
inline constexpr uint16_t ANY = 255;
}  // namespace type

inline constexpr uint16_t kClassINET = 1;

namespace rcode {
inline constexpr uint16_t Success = 0;
inline constexpr uint16_t FormatError = 1;
inline constexpr uint16_t ServerFailure = 2;
inline constexpr uint16_t NameError = 3;
inline constexpr uint16_t NotImplemented = 4;
inline constexpr uint16_t Refused = 5;
}  // namespace rcode

inline constexpr uint8_t kOpcodeQuery = 0;
// The largest message that fits a UDP reply without EDNS0, and any message at all.
inline constexpr size_t kMinMsgSize = 512;
inline constexpr size_t kMaxMsgSize = 65535;

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;  // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // the low 4 bits; EDNS0 carries the upper 8
  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = kClassINET;
  friend bool operator==(const Question&, const Question&) = default;
};

// Record data, by type.
struct RawData {  // any type without a typed form, bytes as on the wire
  std::vector<std::byte> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};
struct AData {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AAAAData {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AAAAData&, const AAAAData&) = default;
};
struct NameData {  // NS, CNAME, PTR
  std::string name;
  friend bool operator==(const NameData&, const NameData&) = default;
};
struct MXData {
  uint16_t preference = 0;
  std::string exchange;
  friend bool operator==(const MXData&, const MXData&) = default;
};
struct TXTData {
  std::vector<std::string> texts;  // each at most 255 bytes
  friend bool operator==(const TXTData&, const TXTData&) = default;
};
struct SOAData {
  std::string mname;
  std::string rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};
struct SRVData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  friend bool operator==(const SRVData&, const SRVData&) = default;
};

using RData = std::variant<RawData, AData, AAAAData, NameData, MXData, TXTData, SOAData, SRVData>;

struct RR {
  std::string name;
  uint16_t rtype = 0;
  uint16_t rclass = kClassINET;
  uint32_t ttl = 0;
  // Must be the typed form of rtype (RawData for the types without one).
  RData data;
  friend bool operator==(const RR&, const RR&) = default;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<std::byte> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The OPT pseudo-record, kept apart from the additional section.
struct Edns0 {
  uint16_t udp_size = kMinMsgSize;  // the requester's UDP payload size
  uint8_t extended_rcode = 0;       // upper 8 bits of the 12-bit rcode
  uint8_t version = 0;
  bool dnssec_ok = false;
  uint16_t z = 0;  // the 15 flag bits after DO
  std::vector<EdnsOption> options;
  friend bool operator==(const Edns0&, const Edns0&) = default;
};

struct Msg {
  Header header;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> authority;
  std::vector<RR> additional;  // without the OPT record
  std::optional<Edns0> edns;

  // The 12-bit response code (header and EDNS0 parts together).
  uint16_t Rcode() const;
  // Sets the header part and, when an EDNS0 record is present, its upper part; an rcode above
  // 15 without EDNS0 keeps only its low 4 bits.
  void SetRcode(uint16_t rcode);
  friend bool operator==(const Msg&, const Msg&) = default;
};

Result<Msg> Parse(std::span<const std::byte> wire);
// The message in wire form with compressed names. Fails on names that cannot be written
// (malformed escapes, labels over 63 or names over 255 octets), data that does not match its
// type, more than 65,535 records in a section, or a message over 65,535 bytes.
Result<std::vector<std::byte>> Pack(const Msg& msg);

// Keeps the longest run of records, in the order answer, authority, additional, with which
// the packed message fits `size` bytes, and drops the rest; sets the TC flag when an answer or
// authority record had to go. The questions and the EDNS0 record always stay (a message whose
// questions alone exceed the size stays over it). Fails as Pack does.
Result<void> Truncate(Msg& msg, size_t size);

// An empty reply to a query (RFC 1035 4.1.1): the query's id, the response flag, its opcode,
// for a standard query its RD and CD flags, and its first question.
Msg ReplyTo(const Msg& query);
// The same fields written into an existing message; its other fields (the rcode, the other
// flags and sections) stay.
void SetReply(Msg& reply, const Msg& query);

}  // namespace zelk::dns::message
