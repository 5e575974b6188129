/*
 * Turns DNS messages into the text and addresses that log lines and lookups use, and reads two
 * binary layouts carried in HTTPS records. msgToLogString sends an HTTPS question to
 * msgToHTTPSRRInfo, which runs ParseSvcParams over the raw answers and hands an ech value to
 * EchPublicName; for other questions it lists the addresses found by msgToIP. Both parsers compare
 * lengths with the buffer before reading and return nothing once one does not fit. The functions
 * share only constant tables, so they need no order of calls.
 */
#include "kernel/dns/util.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace zelk::dns {
namespace {

// The array size must equal the number of rows: a spare slot would hold type 0 with a null name,
// which TypeString would turn into a std::string. A new row also widens what KnownType accepts,
// and with it the disable-qtype- settings.
constexpr std::array<std::pair<uint16_t, const char*>, 37> kTypes{{
    {1, "A"},           {2, "NS"},     {5, "CNAME"},   {6, "SOA"},   {12, "PTR"},     {13, "HINFO"}, {15, "MX"},
    {16, "TXT"},        {17, "RP"},    {18, "AFSDB"},  {24, "SIG"},  {25, "KEY"},     {28, "AAAA"},  {29, "LOC"},
    {33, "SRV"},        {35, "NAPTR"}, {36, "KX"},     {37, "CERT"}, {39, "DNAME"},   {41, "OPT"},   {42, "APL"},
    {43, "DS"},         {44, "SSHFP"}, {46, "RRSIG"},  {47, "NSEC"}, {48, "DNSKEY"},  {49, "DHCID"}, {50, "NSEC3"},
    {51, "NSEC3PARAM"}, {52, "TLSA"},  {53, "SMIMEA"}, {59, "CDS"},  {60, "CDNSKEY"}, {64, "SVCB"},  {65, "HTTPS"},
    {255, "ANY"},       {257, "CAA"},
}};

// The position is the code, so the order is fixed: index 3 gives NXDOMAIN, while 11 is past the
// end and RcodeString prints RCODE11.
constexpr std::array<const char*, 11> kRcodes{"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                              "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};

// Reads two bytes in network order, so 0x01 0xBB gives 443. There is no bounds check here: the
// caller must have made sure that i + 1 is inside the buffer.
uint16_t Be16(const std::vector<std::byte>& b, size_t i) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(b[i]) << 8) | std::to_integer<unsigned>(b[i + 1]));
}

// The root name "." comes out as an empty string, which msgToDomain then returns just as it does
// for a message without a question.
std::string TrimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

std::string TypeString(uint16_t t) {
  for (const auto& [n, s] : kTypes) {
    if (n == t) return s;
  }
  return fmt::format("TYPE{}", t);
}

// Needed beside TypeString because that one returns text for unknown numbers too, so its result
// does not tell whether the type is in the table.
bool KnownType(uint16_t t) {
  for (const auto& [n, s] : kTypes) {
    if (n == t) return true;
  }
  return false;
}

std::string RcodeString(uint16_t rcode) {
  if (rcode < kRcodes.size()) return kRcodes[rcode];
  return fmt::format("RCODE{}", rcode);
}

// The name is not trimmed, unlike in msgToDomain. A class other than INET is printed by number, so
// 3 becomes CLASS3.
std::string QuestionString(const message::Question& q) {
  std::string cls = q.qclass == message::kClassINET ? "IN" : fmt::format("CLASS{}", q.qclass);
  return fmt::format(";{}\t{}\t {}", q.name, cls, TypeString(q.qtype));
}

std::string msgToDomain(const Msg& msg) {
  if (msg.question.empty()) return "";
  return TrimDots(msg.question.front().name);
}

std::string msgToQtype(const Msg& msg) {
  if (msg.question.empty()) return "";
  return TypeString(msg.question.front().qtype);
}

std::vector<netio::IPAddr> msgToIP(const Msg& msg) {
  std::vector<netio::IPAddr> out;
  for (const auto& rr : msg.answer) {
    if (const auto* a = std::get_if<message::AData>(&rr.data)) {
      out.push_back(boost::asio::ip::address_v4(a->addr));
    } else if (const auto* aaaa = std::get_if<message::AAAAData>(&rr.data)) {
      boost::asio::ip::address_v6 v6(aaaa->addr);
      if (v6.is_v4_mapped()) {
        // This conversion throws for an address that is not v4-mapped, so the test above has to
        // come first.
        out.push_back(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
      } else {
        out.push_back(v6);
      }
    }
  }
  return out;
}

// The data is a two-byte priority, a target name as length-prefixed labels ending in a zero byte,
// then parameters of key, length and value. For 00 01 00 00 01 00 03 02 68 32 the name ends at
// index 2, key 1 has length 3, and its value yields the alpn "h2".
std::optional<SvcParams> ParseSvcParams(const std::vector<std::byte>& b) {
  if (b.size() < 3) return std::nullopt;
  size_t i = 2;  // priority
  while (i < b.size() && b[i] != std::byte{0}) {
    const size_t n = std::to_integer<size_t>(b[i]);
    if ((n & 0xC0) != 0) return std::nullopt;  // the target is never compressed
    i += 1 + n;
  }
  // Reaching the end here means that the name had no terminating zero byte.
  if (i >= b.size()) return std::nullopt;
  i += 1;
  SvcParams p;
  while (i < b.size()) {
    if (i + 4 > b.size()) return std::nullopt;
    const uint16_t key = Be16(b, i);
    const size_t len = Be16(b, i + 2);
    i += 4;
    if (i + len > b.size()) return std::nullopt;
    const auto* v = b.data() + i;
    switch (key) {
      case 1: {  // alpn
        size_t j = 0;
        while (j < len) {
          const size_t n = std::to_integer<size_t>(v[j]);
          // The inner length is held to this parameter's own length, so an alpn entry cannot run
          // into the next parameter.
          if (j + 1 + n > len) return std::nullopt;
          p.alpn.emplace_back(reinterpret_cast<const char*>(v + j + 1), n);
          j += 1 + n;
        }
        break;
      }
      case 4:  // ipv4hint
        if (len % 4 != 0) return std::nullopt;
        for (size_t j = 0; j < len; j += 4) {
          std::array<uint8_t, 4> a{};
          for (size_t k = 0; k < 4; ++k) a[k] = std::to_integer<uint8_t>(v[j + k]);
          p.ipv4hint.push_back(boost::asio::ip::address_v4(a));
        }
        break;
      case 5:  // ech
        // A zero-length value still sets the optional, so ech tells present but empty from absent.
        p.ech.emplace(v, v + len);
        break;
      case 6:  // ipv6hint
        if (len % 16 != 0) return std::nullopt;
        for (size_t j = 0; j < len; j += 16) {
          std::array<uint8_t, 16> a{};
          for (size_t k = 0; k < 16; ++k) a[k] = std::to_integer<uint8_t>(v[j + k]);
          p.ipv6hint.push_back(boost::asio::ip::address_v6(a));
        }
        break;
      // Unknown keys are not an error; adding len below steps over their value.
      default:
        break;
    }
    i += len;
  }
  return p;
}

// Walks the configs until one has version 0xfe0d and returns its name; a list without one gives
// nothing.
std::optional<std::string> EchPublicName(const std::vector<std::byte>& b) {
  // ECHConfigList: length, then ECHConfig {version, length, contents}; contents of version
  // 0xfe0d: config id, KEM id, public key, cipher suites, maximum name length, public name.
  if (b.size() < 2 || Be16(b, 0) + 2u > b.size()) return std::nullopt;
  size_t i = 2;
  while (i + 4 <= b.size()) {
    const uint16_t version = Be16(b, i);
    const size_t len = Be16(b, i + 2);
    const size_t start = i + 4, end = start + len;
    if (end > b.size()) return std::nullopt;
    if (version == 0xfe0d) {
      // Three bytes cover the one-byte config id and the two-byte KEM id.
      size_t j = start + 3;
      if (j + 2 > end) return std::nullopt;
      j += 2 + Be16(b, j);  // public key
      if (j + 2 > end) return std::nullopt;
      j += 2 + Be16(b, j);  // cipher suites
      j += 1;               // maximum name length
      if (j + 1 > end) return std::nullopt;
      const size_t n = std::to_integer<size_t>(b[j]);
      if (j + 1 + n > end) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(b.data() + j + 1), n);
    }
    // A config of another version is skipped by its declared length, without looking at its
    // contents.
    i = end;
  }
  return std::nullopt;
}

// The first record that offers an alpn list, and the first with a readable public name, supply
// those parts; the hint flags are collected over all readable records. A result may read
// "alpn:h3,h2;ipv4hint".
std::string msgToHTTPSRRInfo(const Msg& msg) {
  std::vector<std::string> parts;
  std::optional<std::string> alpn, pn;
  bool v4 = false, v6 = false;
  for (const auto& rr : msg.answer) {
    if (rr.rtype != message::type::HTTPS) continue;
    const auto* raw = std::get_if<message::RawData>(&rr.data);
    if (!raw) continue;
    auto p = ParseSvcParams(raw->bytes);
    // A malformed record is passed over so that the others can still contribute.
    if (!p) continue;
    if (!alpn && !p->alpn.empty()) alpn = fmt::format("alpn:{}", fmt::join(p->alpn, ","));
    if (!pn && p->ech) {
      if (auto name = EchPublicName(*p->ech)) pn = "pn:" + *name;
    }
    v4 = v4 || !p->ipv4hint.empty();
    v6 = v6 || !p->ipv6hint.empty();
  }
  if (alpn) parts.push_back(*alpn);
  if (pn) parts.push_back(*pn);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string msgToLogString(const Msg& msg) {
  if (!msg.question.empty() && msg.question.front().qtype == message::type::HTTPS) {
    return fmt::format("[{}] {}", msgToHTTPSRRInfo(msg), msgToQtype(msg));
  }
  std::vector<std::string> ips;
  for (const auto& ip : msgToIP(msg)) ips.push_back(ip.to_string());
  return fmt::format("[{}] {}", fmt::join(ips, " "), msgToQtype(msg));
}

// Also serves as the local answer of clientWithDisableTypes, which never asks a server for a
// disabled type, so the flags that a server would set are filled in here.
Msg handleMsgWithEmptyAnswer(const Msg& query) {
  Msg r = message::ReplyTo(query);
  r.SetRcode(message::rcode::Success);
  r.header.authoritative = true;
  r.header.recursion_available = true;
  return r;
}

}  // namespace zelk::dns
