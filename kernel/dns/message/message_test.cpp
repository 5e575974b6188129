/*
 * Tests the codec from both sides: messages built as values are packed and parsed back, and
 * messages written as hex are parsed and, where valid, packed again to the same bytes. Malformed
 * input is checked by its exact error text, so rewording an error in the codec means changing it
 * here too. Truncation, reply building and the split response code are tested on small messages
 * made in each test.
 */
#include "kernel/dns/message/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::dns::message {
namespace {

// Spaces are dropped before the digits are paired, so they may group the text freely. A last digit
// without a partner is ignored, and a pair that does not start with a hex digit makes std::stoi
// throw.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The caller has to pass the data form that belongs to rtype, because Pack refuses a mismatch. The
// class stays at its default, INET.
RR Record(std::string name, uint16_t rtype, RData data) {
  RR rr;
  rr.name = std::move(name);
  rr.rtype = rtype;
  rr.ttl = 300;
  rr.data = std::move(data);
  return rr;
}

// Holds at least one record of every RData alternative, an empty TXT string, records in all three
// sections and an EDNS0 option. HTTPS has no typed form, so its data must be RawData to compare
// equal after parsing.
Msg FullMessage() {
  Msg m;
  m.header.id = 0xBEEF;
  m.header.response = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  m.question.push_back({"www.example.com.", type::A, kClassINET});
  m.answer.push_back(Record("www.example.com.", type::CNAME, NameData{"web.example.com."}));
  m.answer.push_back(Record("web.example.com.", type::A, AData{{192, 0, 2, 1}}));
  m.answer.push_back(
      Record("web.example.com.", type::AAAA, AAAAData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
  m.answer.push_back(Record("example.com.", type::MX, MXData{10, "mail.example.com."}));
  m.answer.push_back(Record("example.com.", type::TXT, TXTData{{"v=spf1 -all", ""}}));
  m.answer.push_back(Record("_sip._tcp.example.com.", type::SRV, SRVData{1, 2, 5060, "sip.example.com."}));
  m.answer.push_back(Record("example.com.", type::HTTPS, RawData{Hex("0001 00 0001 0002 6832")}));
  m.authority.push_back(
      Record("example.com.", type::SOA, SOAData{"ns.example.com.", "admin.example.com.", 1, 2, 3, 4, 5}));
  m.additional.push_back(Record("ns.example.com.", type::NS, NameData{"ns2.example.net."}));
  Edns0 e;
  e.udp_size = 1232;
  e.dnssec_ok = true;
  e.options.push_back({10, Hex("0102030405060708")});
  m.edns = e;
  return m;
}

// The comparison uses the defaulted operator==, so it takes in each member of the message. A new
// field needs a non-default value in FullMessage to be tested here, since a lost default would
// still compare equal.
TEST(MessageTest, PackParseRoundTripKeepsEveryField) {
  Msg m = FullMessage();
  auto wire = Pack(m);
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = Parse(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);
}

TEST(MessageTest, PackCompressesRepeatedNames) {
  Msg m;
  m.question.push_back({"www.example.com.", type::A, kClassINET});
  for (uint8_t i = 0; i < 4; ++i) {
    m.answer.push_back(Record("www.example.com.", type::A, AData{{10, 0, 0, i}}));
  }
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  // header 12 + question 17+4 + per answer: pointer 2 + 10 + 4.
  EXPECT_EQ(wire->size(), 12u + 21u + 4u * 16u);
  // The first answer starts at 12 + 21 = 33. Its owner name is the pointer 0xC00C, whose low 14
  // bits give offset 12, where the question's name begins.
  EXPECT_EQ((*wire)[33], std::byte{0xC0});
  EXPECT_EQ((*wire)[34], std::byte{0x0C});
  // A suffix is shared too: "example.com." of the MX exchange points into the question.
  m.answer.push_back(Record("example.com.", type::MX, MXData{5, "mx.example.com."}));
  auto more = Pack(m);
  ASSERT_TRUE(more);
  // owner pointer, fixed fields, preference, the "mx" label, pointer
  EXPECT_EQ(more->size(), wire->size() + 2 + 10 + 2 + 3 + 2);
}

TEST(MessageTest, ParsesAWireQueryWithEdns) {
  // id 0x1234, RD, one question example.com/A, one OPT with payload 4096 and DO.
  auto wire =
      Hex("1234 0100 0001 0000 0000 0001"
          "07 6578616d706c65 03 636f6d 00 0001 0001"
          "00 0029 1000 00 00 8000 0000");
  auto m = Parse(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_TRUE(m->header.recursion_desired);
  EXPECT_FALSE(m->header.response);
  ASSERT_EQ(m->question.size(), 1u);
  EXPECT_EQ(m->question[0].name, "example.com.");
  EXPECT_EQ(m->question[0].qtype, type::A);
  ASSERT_TRUE(m->edns);
  EXPECT_EQ(m->edns->udp_size, 4096);
  EXPECT_TRUE(m->edns->dnssec_ok);
  // The OPT record is counted in the header's additional section but ends up in edns, so the
  // additional list stays empty.
  EXPECT_TRUE(m->additional.empty());
  // Packing has to give back the very same bytes, which also fixes the OPT record's layout and the
  // recomputed section counts.
  auto again = Pack(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire);
}

// The first label holds the four bytes 61 2e 5c 00. The dot and backslash get a backslash in front
// and the zero byte becomes \000, so the dot inside the label is not taken for a separator.
// Packing must undo all three.
TEST(MessageTest, LabelBytesOutsidePrintableAsciiAreEscaped) {
  auto wire = Hex("0000 0000 0001 0000 0000 0000  04 612e5c00 03 636f6d 00 0001 0001");
  auto m = Parse(wire);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->question[0].name, "a\\.\\\\\\000.com.");
  auto again = Pack(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, wire);
}

// Each case breaks one rule and names the error it must give. Names in the question start at
// offset 12, so the pointer c00c there leads to itself and c00e leads forward. The ring case
// already fails at its first pointer: c011 means offset 17, which is not before 12. The cases with
// a count of ffff parse one entry and then run out of bytes at the next name.
TEST(MessageTest, RefusesTruncatedAndHostileMessages) {
  const std::string q = "0000 0000 0001 0000 0000 0000 ";
  // A response header with one question, "a.", and a count of one answer. The cases append that
  // answer, and c00c as its owner points back to the question's name.
  const std::string a = "0000 8000 0001 0001 0000 0000 01 61 00 0001 0001 ";
  struct Case {
    const char* what;
    std::string hex;
    std::string error;
  } cases[] = {
      {"short header", "1234 0100 0001", "dns: message too short for header"},
      {"name runs off the end", q + "07 6578616d", "dns: truncated name"},
      {"question without type", q + "01 61 00 00", "dns: truncated question"},
      {"pointer to itself", q + "c00c 0001 0001", "dns: compression pointer loop"},
      {"pointer forward", q + "c00e 0001 0001 01 61 00", "dns: compression pointer loop"},
      {"two pointers in a ring", q + "01 61 c011 0001 0001 c00c", "dns: compression pointer loop"},
      {"pointer cut in half", q + "c0", "dns: truncated name"},
      {"reserved label type", q + "41 61 00 0001 0001", "dns: bad label type 0x40"},
      {"more questions than bytes", "0000 0000 ffff 0000 0000 0000 01 61 00 0001 0001", "dns: truncated name"},
      {"more answers than bytes", "0000 8000 0000 ffff 0000 0000 00 0001 0001 00000000 0004 01020304",
       "dns: truncated name"},
      {"record header cut", a + "c00c 0001 0001 0000", "dns: truncated record header"},
      {"data length beyond message", a + "c00c 0001 0001 00000000 0010 0102", "dns: record data beyond message"},
      {"A of five bytes", a + "c00c 0001 0001 00000000 0005 0102030405", "dns: bad A record data"},
      {"CNAME shorter than its name", a + "c00c 0005 0001 00000000 0002 0161 00", "dns: bad CNAME record data"},
      {"TXT string beyond data", a + "c00c 0010 0001 00000000 0002 0561", "dns: bad TXT record data"},
      {"two OPT records", "0000 0000 0000 0000 0000 0002 00 0029 0200 00000000 0000 00 0029 0200 00000000 0000",
       "dns: more than one OPT record"},
      {"OPT option beyond data", "0000 0000 0000 0000 0000 0001 00 0029 0200 00000000 0005 000a 0009 01",
       "dns: bad OPT record data"},
  };
  for (const auto& c : cases) {
    auto m = Parse(Hex(c.hex));
    // ASSERT stops the test at the first input that is accepted, because reading the error of a
    // successful result would make no sense.
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().Message(), c.error) << c.what;
  }
}

// The first question's three labels take 3 * 64 + 1 = 193 octets and are valid alone. Only the
// second question, one more label and a pointer to the first name, passes the limit, so the length
// must be counted across pointers.
TEST(MessageTest, RefusesNamesLongerThan255Octets) {
  // Four 63-byte labels through pointers: 4 * 64 + 1 = 257 octets.
  std::string label = "3f" + std::string(126, '6') + " ";
  std::string hex =
      "0000 0000 0002 0000 0000 0000 " + label + label + label + "00 0001 0001 " + label + "c00c 0001 0001";
  auto m = Parse(Hex(hex));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "dns: name too long");
}

TEST(MessageTest, PackRefusesWhatTheWireCannotHold) {
  struct Case {
    const char* what;
    Msg msg;
    std::string error;
  };
  // Each push_back copies m as it stands, so m can be altered for the next case without touching
  // those already stored.
  std::vector<Case> cases;
  Msg m;
  m.question.push_back({std::string(64, 'a') + ".com.", type::A, kClassINET});
  cases.push_back({"long label", m, "dns: label too long in name \"" + m.question[0].name + "\""});
  m.question[0].name = "a..com.";
  cases.push_back({"empty label", m, "dns: empty label in name \"a..com.\""});
  m.question[0].name = "a\\99.";
  cases.push_back({"short escape", m, "dns: bad escape in name \"a\\99.\""});
  // The name is made valid again first, so that the mismatched record data is the only thing left
  // to refuse.
  m.question[0].name = "com.";
  m.answer.push_back(Record("com.", type::A, NameData{"x."}));
  cases.push_back({"data of another type", m, "dns: record data does not match type 1"});
  for (const auto& c : cases) {
    auto wire = Pack(c.msg);
    ASSERT_FALSE(wire) << c.what;
    EXPECT_EQ(wire.error().Message(), c.error) << c.what;
  }
}

// Header and question take 12 + 17 = 29 bytes and each answer 2 + 10 + 41 = 53. Nine answers make
// 506 bytes and a tenth would make 559, so nine stay under 512 and the additional record goes with
// the rest.
TEST(MessageTest, TruncateKeepsWhatFitsAndSetsTC) {
  Msg m;
  m.question.push_back({"big.example.", type::TXT, kClassINET});
  for (int i = 0; i < 20; ++i) {
    m.answer.push_back(Record("big.example.", type::TXT, TXTData{{std::string(40, 'x')}}));
  }
  m.additional.push_back(Record("big.example.", type::A, AData{{1, 2, 3, 4}}));
  Msg small = m;
  ASSERT_TRUE(Truncate(small, 512));
  EXPECT_TRUE(small.header.truncated);
  EXPECT_LT(small.answer.size(), m.answer.size());
  EXPECT_GT(small.answer.size(), 0u);
  EXPECT_TRUE(small.additional.empty());
  auto wire = Pack(small);
  ASSERT_TRUE(wire);
  EXPECT_LE(wire->size(), 512u);
  // One more answer would not have fitted.
  Msg one_more = small;
  one_more.answer.push_back(m.answer[0]);
  EXPECT_GT(Pack(one_more)->size(), 512u);

  // With EDNS0 the OPT record stays and its room is kept.
  Msg with_edns = m;
  // An OPT record without options takes 11 bytes. Nine answers would now need 517, so one answer
  // fewer fits than before.
  with_edns.edns = Edns0{};
  ASSERT_TRUE(Truncate(with_edns, 512));
  ASSERT_TRUE(with_edns.edns);
  EXPECT_LE(Pack(with_edns)->size(), 512u);

  // A message that fits is left alone.
  Msg fits = m;
  // The whole message takes 29 + 20 * 53 + 16 = 1105 bytes, well under 4096, so even the TC flag
  // must be unchanged.
  ASSERT_TRUE(Truncate(fits, 4096));
  EXPECT_EQ(fits, m);

  // Dropping additional records alone does not set TC.
  Msg extra = m;
  // One answer brings the message to 82 bytes and each additional A record adds 16, so 26 of the
  // 41 fit, at 498 bytes.
  extra.answer.resize(1);
  for (int i = 0; i < 40; ++i) extra.additional.push_back(m.additional[0]);
  ASSERT_TRUE(Truncate(extra, 512));
  EXPECT_FALSE(extra.header.truncated);
  EXPECT_LT(extra.additional.size(), 40u);
}

TEST(MessageTest, ReplyCopiesIdOpcodeFlagsAndFirstQuestion) {
  Msg q;
  q.header.id = 7;
  q.header.recursion_desired = true;
  q.header.checking_disabled = true;
  q.question.push_back({"a.", type::A, kClassINET});
  // The second question is there to show that only the first is copied.
  q.question.push_back({"b.", type::A, kClassINET});
  Msg r = ReplyTo(q);
  EXPECT_EQ(r.header.id, 7);
  EXPECT_TRUE(r.header.response);
  EXPECT_TRUE(r.header.recursion_desired);
  EXPECT_TRUE(r.header.checking_disabled);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.");

  // ReplyTo starts from a fresh message, so the two flags read false here rather than keeping
  // values from the earlier reply.
  q.header.opcode = 2;  // STATUS: RD and CD are not echoed
  r = ReplyTo(q);
  EXPECT_EQ(r.header.opcode, 2);
  EXPECT_FALSE(r.header.recursion_desired);
  EXPECT_FALSE(r.header.checking_disabled);
}

// 16 is the smallest code that does not fit the header's four bits: its low part is 0 and its
// upper part 1. The EDNS0 record is set first because SetRcode writes the upper part only when one
// is present.
TEST(MessageTest, RcodeSpansHeaderAndEdns) {
  Msg m;
  m.edns = Edns0{};
  m.SetRcode(16);  // BADVERS
  EXPECT_EQ(m.header.rcode, 0);
  EXPECT_EQ(m.edns->extended_rcode, 1);
  EXPECT_EQ(m.Rcode(), 16);
  // The round trip shows that both halves are written to the wire and joined again by Rcode.
  auto back = Parse(*Pack(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rcode(), 16);
}

}  // namespace
}  // namespace zelk::dns::message
