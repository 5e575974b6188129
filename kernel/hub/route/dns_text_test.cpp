/*
 * Pins the text form for address, mail-exchange, text and raw record data.
 */
#include <gtest/gtest.h>

#include "kernel/hub/route/dns_text.h"

namespace zelk::route {
namespace {

TEST(DnsTextTest, RecordData) {
  namespace msg = dns::message;
  auto rr = [](msg::RData d) {
    msg::RR r;
    r.data = std::move(d);
    return r;
  };
  EXPECT_EQ(RRDataText(rr(msg::AData{{1, 2, 3, 4}})), "1.2.3.4");
  EXPECT_EQ(RRDataText(rr(msg::MXData{10, "mx.example."})), "10 mx.example.");
  // Shows both levels of quoting: inner quotes are escaped, and the two strings stay separate,
  // joined by one space.
  EXPECT_EQ(RRDataText(rr(msg::TXTData{{"a \"b\"", "c"}})), "\"a \\\"b\\\"\" \"c\"");
  EXPECT_EQ(RRDataText(rr(msg::RawData{{std::byte{0xab}, std::byte{0x01}}})), "\\# 2 ab01");
}

}  // namespace
}  // namespace zelk::route
