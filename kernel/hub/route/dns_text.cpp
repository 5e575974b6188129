/*
 * Turns the typed data of a DNS record into zone-file text. RRDataText visits the data variant
 * with DataText, whose overloads choose the form for each kind; text strings are quoted and
 * escaped, and data without a typed form is written as hex.
 */
#include "kernel/hub/route/dns_text.h"

#include <fmt/format.h>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace zelk::route {

namespace msg = dns::message;

namespace {

// A character-string in quotes: '"' and '\' escaped, bytes outside printable ASCII as \DDD.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up positive, for the range check and for the
  // number printed. The escape is decimal with three digits: byte 7 becomes \007 and byte 255
  // becomes \255.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\{:03}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// std::visit needs a match for every alternative, so a new kind of record data without an overload
// here does not compile.
struct DataText {
  std::string operator()(const msg::AData& d) const { return boost::asio::ip::address_v4(d.addr).to_string(); }
  std::string operator()(const msg::AAAAData& d) const { return boost::asio::ip::address_v6(d.addr).to_string(); }
  std::string operator()(const msg::NameData& d) const { return d.name; }
  std::string operator()(const msg::MXData& d) const { return fmt::format("{} {}", d.preference, d.exchange); }
  std::string operator()(const msg::TXTData& d) const {
    std::string out;
    for (const auto& t : d.texts) {
      if (!out.empty()) out.push_back(' ');
      out += QuoteText(t);
    }
    return out;
  }
  std::string operator()(const msg::SOAData& d) const {
    return fmt::format("{} {} {} {} {} {} {}", d.mname, d.rname, d.serial, d.refresh, d.retry, d.expire, d.minimum);
  }
  std::string operator()(const msg::SRVData& d) const {
    return fmt::format("{} {} {} {}", d.priority, d.weight, d.port, d.target);
  }
  // The generic form of RFC 3597.
  std::string operator()(const msg::RawData& d) const {
    // The length is a decimal count of bytes, followed by two hex digits for each. Empty data
    // gives "\# 0" with no space after it.
    std::string out = fmt::format("\\# {}", d.bytes.size());
    if (!d.bytes.empty()) out.push_back(' ');
    for (auto b : d.bytes) out += fmt::format("{:02x}", std::to_integer<unsigned>(b));
    return out;
  }
};

}  // namespace

std::string RRDataText(const msg::RR& rr) { return std::visit(DataText{}, rr.data); }

}  // namespace zelk::route
