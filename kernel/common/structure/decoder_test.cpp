/*
 * Checks that a decoder fills C++ records from loosely typed Value trees, covering both the
 * converted values and the exact error text. Sample records list their keys in a kFields table; a
 * test builds a Map, runs a Decoder over it and compares the members and the joined error message.
 * Scalar conversions and key lookup are driven by tables, while lists, maps and whole records have
 * tests of their own. The last part feeds random, deeply nested and self-nesting trees, where an
 * error is acceptable but a crash is not. Each test creates its own destinations, so the tests do
 * not depend on their order.
 */
#include "kernel/common/structure/decoder.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace zelk::structure {
namespace {

// ---------------------------------------------------------------------------------------------
// Sample records

enum class Prefer { kDual, kIPv4, kIPv6 };

// The decoder reaches this hook for Prefer destinations, also behind an optional. An unknown word
// leaves p unchanged, and the message returned here becomes the tail of "cannot parse 'prefer' as
// Prefer: ...". A lenient decoder hands numbers over as text, so 4 is refused as "unknown prefer
// 4".
Result<void> UnmarshalText(Prefer& p, std::string_view text) {
  if (text == "dual")
    p = Prefer::kDual;
  else if (text == "ipv4")
    p = Prefer::kIPv4;
  else if (text == "ipv6")
    p = Prefer::kIPv6;
  else
    return Failf("unknown prefer {}", text);
  return {};
}
// The pointer is a type tag that selects the overload and is not dereferenced. The returned name
// is what error messages print for this type, as in "'prefer' expected type 'Prefer'".
constexpr std::string_view StructureTypeName(const Prefer*) { return "Prefer"; }

// All four fields carry kOmitEmpty, so a record that embeds this one never gains a required key
// from it.
struct BasicOption {
  bool tfo = false;
  std::string interface_name;
  int routing_mark = 0;
  Prefer ip_version = Prefer::kDual;
  static constexpr auto kFields = Fields(Field("tfo", &BasicOption::tfo, kOmitEmpty),
                                         Field("interface-name", &BasicOption::interface_name, kOmitEmpty),
                                         Field("routing-mark", &BasicOption::routing_mark, kOmitEmpty),
                                         Field("ip-version", &BasicOption::ip_version, kOmitEmpty));
};

// The five fields without kOmitEmpty (name, server, port, password, cipher) are required: a source
// that lacks one fails with "has unset fields". The base is listed first in kFields, yet its
// errors are reported after those of the fields declared here.
struct ShadowSocksOption : BasicOption {
  std::string name;
  std::string server;
  int port = 0;
  std::string password;
  std::string cipher;
  bool udp = false;
  bool skip_cert_verify = false;
  std::vector<std::string> alpn;
  std::map<std::string, Value> plugin_opts;
  // The default is not zero, so a test can tell a preset that survived from a member that was
  // reset.
  int udp_over_tcp_version = 1;
  static constexpr std::string_view kTypeName = "ShadowSocksOption";
  static constexpr auto kFields =
      Fields(Embed<BasicOption>(), Field("name", &ShadowSocksOption::name), Field("server", &ShadowSocksOption::server),
             Field("port", &ShadowSocksOption::port), Field("password", &ShadowSocksOption::password),
             Field("cipher", &ShadowSocksOption::cipher), Field("udp", &ShadowSocksOption::udp, kOmitEmpty),
             Field("skip-cert-verify", &ShadowSocksOption::skip_cert_verify, kOmitEmpty),
             Field("alpn", &ShadowSocksOption::alpn, kOmitEmpty),
             Field("plugin-opts", &ShadowSocksOption::plugin_opts, kOmitEmpty),
             Field("udp-over-tcp-version", &ShadowSocksOption::udp_over_tcp_version, kOmitEmpty));
};

// mode is required and level is not, so a nested map that gives just a level still fails with
// "'nested' has unset fields: mode".
struct Nested {
  std::string mode;
  int level = 0;
  static constexpr auto kFields = Fields(Field("mode", &Nested::mode), Field("level", &Nested::level, kOmitEmpty));
};

// Offers one member for each kind of destination. All fields carry kOmitEmpty, which lets a test
// supply a single key and get no complaints about the rest; a new field needs the flag too, or the
// tests that expect success here would fail.
struct AllKinds {
  bool b = false;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string s;
  std::vector<std::uint8_t> bytes;
  // The preset shows whether a list was replaced or left alone: {7, 8} must still be there after a
  // failed decode and gone after an empty list.
  std::vector<int> ints{7, 8};
  std::vector<std::map<std::string, int>> maps;
  std::vector<std::optional<int>> opts;
  // A preset entry is needed to show that maps merge into what is already there, while lists
  // replace it.
  std::map<std::string, std::string> headers{{"keep", "me"}};
  std::map<int, std::string> by_number;
  Nested nested;
  std::optional<int> opt;
  std::unique_ptr<Nested> ptr;
  // Holds a value up front so that a null source can be seen to leave it in place.
  Value any{"preset"};
  Prefer prefer = Prefer::kDual;
  std::optional<Prefer> maybe_prefer;
  // Fixed arrays are refused with "type array not support", but just when the source has the key;
  // other keys of this record decode normally.
  std::array<int, 2> arr{};
  static constexpr auto kFields =
      Fields(Field("b", &AllKinds::b, kOmitEmpty), Field("i8", &AllKinds::i8, kOmitEmpty),
             Field("i16", &AllKinds::i16, kOmitEmpty), Field("i32", &AllKinds::i32, kOmitEmpty),
             Field("i64", &AllKinds::i64, kOmitEmpty), Field("u8", &AllKinds::u8, kOmitEmpty),
             Field("u16", &AllKinds::u16, kOmitEmpty), Field("u32", &AllKinds::u32, kOmitEmpty),
             Field("u64", &AllKinds::u64, kOmitEmpty), Field("f32", &AllKinds::f32, kOmitEmpty),
             Field("f64", &AllKinds::f64, kOmitEmpty), Field("s", &AllKinds::s, kOmitEmpty),
             Field("bytes", &AllKinds::bytes, kOmitEmpty), Field("ints", &AllKinds::ints, kOmitEmpty),
             Field("maps", &AllKinds::maps, kOmitEmpty), Field("opts", &AllKinds::opts, kOmitEmpty),
             Field("headers", &AllKinds::headers, kOmitEmpty), Field("by-number", &AllKinds::by_number, kOmitEmpty),
             Field("nested", &AllKinds::nested, kOmitEmpty), Field("opt", &AllKinds::opt, kOmitEmpty),
             Field("ptr", &AllKinds::ptr, kOmitEmpty), Field("any", &AllKinds::any, kOmitEmpty),
             Field("prefer", &AllKinds::prefer, kOmitEmpty), Field("maybe-prefer", &AllKinds::maybe_prefer, kOmitEmpty),
             Field("arr", &AllKinds::arr, kOmitEmpty));
};

// The first argument turns on conversions between kinds, such as text "8080" into the integer 8080
// or the integer 1 into true.
Decoder Lenient() { return Decoder({true, nullptr}); }
// Refuses most changes of kind, for example an int64 into a bool or an unsigned field. It still
// accepts a uint64 into a double, and it still narrows within a kind, so 200 stored in an int8
// becomes -56.
Decoder Strict() { return Decoder({false, nullptr}); }

// Maps success to an empty string, so one EXPECT_EQ covers both outcomes and prints the message
// when a decode fails unexpectedly. The comparisons are exact, so changing the wording in the
// decoder means changing the expected texts here.
std::string ErrorText(const Result<void>& r) { return r ? std::string() : r.error().Message(); }

// The required key contains an underscore, so the unset-fields report reveals whether a decoder
// rewrites key names.
struct Req {
  int a_b = 0;
  static constexpr auto kFields = Fields(Field("a_b", &Req::a_b));
};

// The keys are chosen for case folding beyond ASCII: one contains a sharp s, the other is a plain
// k that the Kelvin sign folds to.
struct Opt {
  int strasse = 0;
  int kelvin = 0;
  static constexpr auto kFields =
      Fields(Field("straße", &Opt::strasse, kOmitEmpty), Field("k", &Opt::kelvin, kOmitEmpty));
};

// Puts kSquash on an int, which has no fields to spread into the parent. The mistake shows up as a
// decode error that starts with the field's key, "opts".
struct Bad {
  int n = 0;
  std::string s;
  static constexpr auto kFields = Fields(Field("s", &Bad::s), Field("opts", &Bad::n, kSquash));
};

// Embeds through member pointers instead of base classes, so the keys of nested and basic are read
// from the same map level as name.
struct Outer {
  Nested nested;
  // Starts engaged, so that there is a BasicOption to decode into and the test can dereference it
  // afterwards.
  std::optional<BasicOption> basic{BasicOption{}};
  std::string name;
  static constexpr auto kFields = Fields(Embed(&Outer::nested), Embed(&Outer::basic), Field("name", &Outer::name));
};

// ---------------------------------------------------------------------------------------------
// Scalar conversions, one source value into one field

struct ConversionCase {
  // Becomes the last part of the test name, so it must be unique within the table and use just
  // letters, digits and underscores.
  const char* label;
  // Must match a key in AllKinds::kFields. An unknown key would be ignored, and the row would then
  // check nothing but defaults.
  const char* key;
  Value source;
  bool lenient;
  std::string error;  // empty: success, then check runs
  // Left null in rows that expect an error, since there is no converted value to look at.
  std::function<void(const AllKinds&)> check;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Wraps the single value in a one-entry map, so each conversion goes through the normal record
// path and its error carries the field name.
TEST_P(ConversionTest, Converts) {
  const ConversionCase& c = GetParam();
  AllKinds out;
  Map src{{c.key, c.source}};
  auto r = (c.lenient ? Lenient() : Strict()).Decode(src, &out);
  EXPECT_EQ(ErrorText(r), c.error);
  // Checking members after a failed decode would only add noise about defaults; the text
  // comparison above has already reported the failure.
  if (r && c.check) c.check(out);
}

// A real that is too large ends at this limit: 1e300 into an int64 gives the maximum, whereas NaN
// gives 0.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// Has all 64 bits set, so it reads as -1 when stored in an int64, and -1 stored in a uint64 gives
// it back. Both directions have a row below.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Numbers that do not fit keep their low bits, but text that does not fit is an error: 200 into an
// int8 gives 200 - 256 = -56, while "128" is out of range. Text may carry a base prefix, and a
// bare leading zero means octal, so "0080" is a syntax error because 8 is no octal digit. Reals
// are cut toward zero, so -3.9 becomes -3. A real turned into text keeps one digit and an
// exponent, as in "1E+00".
const ConversionCase kConversions[] = {
    // boolean
    {"bool_from_bool", "b", Value(true), false, "", [](auto& o) { EXPECT_TRUE(o.b); }},
    {"bool_from_int", "b", Value(1), true, "", [](auto& o) { EXPECT_TRUE(o.b); }},
    {"bool_from_uint", "b", Value(std::uint64_t{2}), true, "", [](auto& o) { EXPECT_TRUE(o.b); }},
    {"bool_from_int_strict", "b", Value(1), false,
     "'b' expected type 'bool', got unconvertible type 'int64'", nullptr},
    {"bool_from_text", "b", Value("true"), true,
     "'b' expected type 'bool', got unconvertible type 'string'", nullptr},
    {"bool_from_real", "b", Value(1.0), true,
     "'b' expected type 'bool', got unconvertible type 'float64'", nullptr},
    // signed integers
    {"int_from_int", "i32", Value(-42), false, "", [](auto& o) { EXPECT_EQ(o.i32, -42); }},
    {"int_from_uint", "i64", Value(kU64Max), true, "", [](auto& o) { EXPECT_EQ(o.i64, -1); }},
    {"int_from_uint_strict", "i64", Value(std::uint64_t{1}), false,
     "'i64' expected type 'int64', got unconvertible type 'uint64'", nullptr},
    {"int_from_real_truncates", "i32", Value(-3.9), true, "",
     [](auto& o) { EXPECT_EQ(o.i32, -3); }},
    {"int_from_huge_real_saturates", "i64", Value(1e300), true, "",
     [](auto& o) { EXPECT_EQ(o.i64, kI64Max); }},
    {"int_from_nan", "i64", Value(std::nan("")), true, "", [](auto& o) { EXPECT_EQ(o.i64, 0); }},
    {"int_keeps_low_bits", "i8", Value(200), false, "", [](auto& o) { EXPECT_EQ(o.i8, -56); }},
    {"int_text_decimal", "i32", Value("8080"), true, "", [](auto& o) { EXPECT_EQ(o.i32, 8080); }},
    {"int_text_hex", "i32", Value("0x1F90"), true, "", [](auto& o) { EXPECT_EQ(o.i32, 8080); }},
    {"int_text_underscore", "i32", Value("8_080"), true, "",
     [](auto& o) { EXPECT_EQ(o.i32, 8080); }},
    {"int_text_negative_binary", "i16", Value("-0b101"), true, "",
     [](auto& o) { EXPECT_EQ(o.i16, -5); }},
    {"int_text_octal", "i32", Value("0o17"), true, "", [](auto& o) { EXPECT_EQ(o.i32, 15); }},
    {"int_text_leading_zero_octal", "i32", Value("0080"), true,
     "cannot parse 'i32' as int: parsing \"0080\": invalid syntax", nullptr},
    {"int_text_out_of_width", "i8", Value("128"), true,
     "cannot parse 'i8' as int: parsing \"128\": value out of range", nullptr},
    {"int_text_huge", "i64", Value("99999999999999999999999"), true,
     "cannot parse 'i64' as int: parsing \"99999999999999999999999\": value out of range",
     nullptr},
    {"int_text_strict", "i32", Value("1"), false,
     "'i32' expected type 'int32', got unconvertible type 'string'", nullptr},
    {"int_from_bool", "i32", Value(true), true,
     "'i32' expected type 'int32', got unconvertible type 'bool'", nullptr},
    // unsigned integers
    {"uint_from_uint", "u16", Value(std::uint64_t{65535}), false, "",
     [](auto& o) { EXPECT_EQ(o.u16, 65535); }},
    {"uint_keeps_low_bits", "u8", Value(300), true, "", [](auto& o) { EXPECT_EQ(o.u8, 44); }},
    {"uint_from_negative_wraps", "u64", Value(-1), true, "",
     [](auto& o) { EXPECT_EQ(o.u64, kU64Max); }},
    {"uint_from_int_strict", "u32", Value(1), false,
     "'u32' expected type 'uint32', got unconvertible type 'int64'", nullptr},
    {"uint_from_real", "u32", Value(7.99), true, "", [](auto& o) { EXPECT_EQ(o.u32, 7u); }},
    {"uint_text", "u64", Value("18446744073709551615"), true, "",
     [](auto& o) { EXPECT_EQ(o.u64, kU64Max); }},
    {"uint_text_sign", "u32", Value("+1"), true,
     "cannot parse 'u32' as int: parsing \"+1\": invalid syntax", nullptr},
    {"uint_text_range", "u8", Value("256"), true,
     "cannot parse 'u8' as int: parsing \"256\": value out of range", nullptr},
    // reals
    {"real_from_int", "f64", Value(3), true, "", [](auto& o) { EXPECT_EQ(o.f64, 3.0); }},
    {"real_from_int_strict", "f64", Value(3), false,
     "'f64' expected type 'float64', got unconvertible type 'int64'", nullptr},
    {"real_from_uint_strict", "f64", Value(std::uint64_t{3}), false, "",
     [](auto& o) { EXPECT_EQ(o.f64, 3.0); }},
    {"real_widened", "f64", Value(0.5f), false, "", [](auto& o) { EXPECT_EQ(o.f64, 0.5); }},
    {"real_narrowed_overflow", "f32", Value(1e300), false, "",
     [](auto& o) { EXPECT_TRUE(std::isinf(o.f32)); }},
    {"real_text", "f64", Value("1.5e3"), true, "", [](auto& o) { EXPECT_EQ(o.f64, 1500.0); }},
    {"real_text_hex", "f64", Value("0x1p4"), true, "", [](auto& o) { EXPECT_EQ(o.f64, 16.0); }},
    {"real_text_inf", "f64", Value("-Inf"), true, "",
     [](auto& o) { EXPECT_TRUE(std::isinf(o.f64) && o.f64 < 0); }},
    {"real_text_range", "f64", Value("1e400"), true,
     "cannot parse 'f64' as int: parsing \"1e400\": value out of range", nullptr},
    {"real_text_range_32", "f32", Value("1e39"), true,
     "cannot parse 'f32' as int: parsing \"1e39\": value out of range", nullptr},
    {"real_text_syntax", "f64", Value("1.2.3"), true,
     "cannot parse 'f64' as int: parsing \"1.2.3\": invalid syntax", nullptr},
    {"real_from_bool", "f64", Value(false), true,
     "'f64' expected type 'float64', got unconvertible type 'bool'", nullptr},
    // text
    {"text_from_text", "s", Value("x"), false, "", [](auto& o) { EXPECT_EQ(o.s, "x"); }},
    {"text_from_int", "s", Value(123), true, "", [](auto& o) { EXPECT_EQ(o.s, "123"); }},
    {"text_from_negative", "s", Value(-5), true, "", [](auto& o) { EXPECT_EQ(o.s, "-5"); }},
    {"text_from_uint", "s", Value(kU64Max), true, "",
     [](auto& o) { EXPECT_EQ(o.s, "18446744073709551615"); }},
    {"text_from_real", "s", Value(1.0), true, "", [](auto& o) { EXPECT_EQ(o.s, "1E+00"); }},
    {"text_from_real32", "s", Value(0.1f), true, "", [](auto& o) { EXPECT_EQ(o.s, "1E-01"); }},
    {"text_from_bool", "s", Value(true), true,
     "'s' expected type 'string', got unconvertible type 'bool'", nullptr},
    {"text_from_int_strict", "s", Value(1), false,
     "'s' expected type 'string', got unconvertible type 'int64'", nullptr},
    {"text_from_list", "s", Value(List{}), true,
     "'s' expected type 'string', got unconvertible type 'list'", nullptr},
    // text-decoding types, references and any-value slots
    {"text_hook", "prefer", Value("ipv6"), false, "",
     [](auto& o) { EXPECT_EQ(o.prefer, Prefer::kIPv6); }},
    {"text_hook_refuses", "prefer", Value("both"), false,
     "cannot parse 'prefer' as Prefer: unknown prefer both", nullptr},
    {"text_hook_from_number", "prefer", Value(4), true,
     "cannot parse 'prefer' as Prefer: unknown prefer 4", nullptr},
    {"text_hook_from_map", "prefer", Value(Map{}), true,
     "'prefer' expected type 'Prefer', got unconvertible type 'map'", nullptr},
    {"text_hook_behind_reference", "maybe-prefer", Value("ipv4"), false, "",
     [](auto& o) { EXPECT_EQ(o.maybe_prefer, Prefer::kIPv4); }},
    {"reference_filled", "opt", Value("12"), true, "", [](auto& o) { EXPECT_EQ(o.opt, 12); }},
    {"reference_left_absent_by_null", "opt", Value(), false, "",
     [](auto& o) { EXPECT_FALSE(o.opt.has_value()); }},
    {"owned_record_filled", "ptr", Value(Map{{"mode", "tls"}}), false, "",
     [](auto& o) {
       // ASSERT_TRUE returns from the lambda when the pointer is null, which keeps the next line
       // from dereferencing it.
       ASSERT_TRUE(o.ptr);
       EXPECT_EQ(o.ptr->mode, "tls");
     }},
    {"any_takes_value", "any", Value(List{1, "a"}), false, "",
     [](auto& o) { EXPECT_EQ(o.any, Value(List{1, "a"})); }},
    {"any_keeps_preset_on_null", "any", Value(), false, "",
     [](auto& o) { EXPECT_EQ(o.any, Value("preset")); }},
    {"fixed_array_unsupported", "arr", Value(List{1, 2}), true, "type array not support", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Lists and maps

TEST(DecodeList, SingleTextIsNotAList) {
  // All five required keys are present, so the complaint about alpn is the whole message.
  ShadowSocksOption opt;
  Map src{{"name", "a"}, {"server", "s"}, {"port", 1}, {"password", "p"}, {"cipher", "c"}, {"alpn", "h2"}};
  // This decoder does convert between kinds, yet it does not wrap a lone text into a list of one
  // element.
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(src, &opt)), "'alpn' is not a slice");
}

TEST(DecodeList, NullElementsStayZeroWhenLenient) {
  AllKinds out;
  // The null takes its place in the list as a zero and "3" is parsed, so three source elements
  // give three results and the indexes still line up.
  ASSERT_TRUE(Lenient().Decode(Map{{"ints", List{1, nullptr, "3"}}}, &out));
  EXPECT_EQ(out.ints, (std::vector<int>{1, 0, 3}));
  ASSERT_TRUE(Lenient().Decode(Map{{"opts", List{nullptr, 2}}}, &out));
  // The size is asserted first because the next lines index into the vector.
  ASSERT_EQ(out.opts.size(), 2u);
  EXPECT_FALSE(out.opts[0].has_value());
  EXPECT_EQ(out.opts[1], 2);
}

TEST(DecodeList, StrictNullOnlyForMapsAndLists) {
  AllKinds out;
  // The element's index is part of the path in the message, counted from 0.
  EXPECT_EQ(ErrorText(Strict().Decode(Map{{"ints", List{1, nullptr}}}, &out)), "'ints[1]' can not be null");
  EXPECT_EQ(out.ints, (std::vector<int>{7, 8}));  // failed list keeps its old content
  // The same null that is refused for an int element is accepted for a map element and leaves an
  // empty map there.
  ASSERT_TRUE(Strict().Decode(Map{{"maps", List{nullptr, Map{{"a", 1}}}}}, &out));
  ASSERT_EQ(out.maps.size(), 2u);
  EXPECT_TRUE(out.maps[0].empty());
  EXPECT_EQ(out.maps[1].at("a"), 1);
}

TEST(DecodeList, StopsAtFirstFailingElement) {
  AllKinds out;
  // Both "x" and "y" are bad, but the message names just ints[1]: a list gives up at the first
  // failure, whereas a map goes on and collects them.
  auto r = Lenient().Decode(Map{{"ints", List{1, "x", "y"}}}, &out);
  EXPECT_EQ(ErrorText(r), "cannot parse 'ints[1]' as int: parsing \"x\": invalid syntax");
  // The leading 1 had converted, yet it does not appear here: a list is stored whole or not at
  // all.
  EXPECT_EQ(out.ints, (std::vector<int>{7, 8}));
}

TEST(DecodeList, EmptyListReplacesDefault) {
  AllKinds out;
  // An empty list counts as a value and clears the preset, unlike an empty map, which leaves the
  // preset entries alone.
  ASSERT_TRUE(Lenient().Decode(Map{{"ints", List{}}}, &out));
  EXPECT_TRUE(out.ints.empty());
}

TEST(DecodeList, BytesFromBase64OrNumbers) {
  AllKinds out;
  // The line break inside the text is skipped by the Base64 decoding, so wrapped input works.
  ASSERT_TRUE(Lenient().Decode(Map{{"bytes", "aGVs\nbG8="}}, &out));
  EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), "hello");
  // Each number is narrowed to a byte by its low bits, so 300 becomes 300 - 256 = 44.
  ASSERT_TRUE(Lenient().Decode(Map{{"bytes", List{1, 2, 300}}}, &out));
  EXPECT_EQ(out.bytes, (std::vector<std::uint8_t>{1, 2, 44}));
  ASSERT_TRUE(Lenient().Decode(Map{{"bytes", ""}}, &out));
  EXPECT_TRUE(out.bytes.empty());

  // The same text without its closing "=" has seven characters, and the missing padding makes it
  // an error.
  auto r = Lenient().Decode(Map{{"bytes", "aGVsbG8"}}, &out);
  ASSERT_FALSE(r);
  // The prefix is compared here and the tail is compared with the cause below, so the test does
  // not fix the wording of the Base64 error itself.
  EXPECT_TRUE(r.error().Message().starts_with("try decode 'bytes' by base64 error: "));
  ASSERT_NE(r.error().Cause(), nullptr);  // the Base64 failure stays reachable
  EXPECT_TRUE(r.error().Message().ends_with(r.error().Cause()->Message()));
}

TEST(DecodeMap, EmptySourceKeepsPresetEntries) {
  AllKinds out;
  // An empty map adds nothing, and since entries merge, nothing is removed either.
  ASSERT_TRUE(Lenient().Decode(Map{{"headers", Map{}}}, &out));
  EXPECT_EQ(out.headers, (std::map<std::string, std::string>{{"keep", "me"}}));
}

TEST(DecodeMap, EntriesMergeIntoPresetAndKeysConvert) {
  AllKinds out;
  // "keep" is overwritten because its key matches, and the number 1 becomes the key "1" with the
  // value "2".
  ASSERT_TRUE(Lenient().Decode(Map{{"headers", Map{{"keep", "new"}, {1, 2}}}}, &out));
  EXPECT_EQ(out.headers, (std::map<std::string, std::string>{{"keep", "new"}, {"1", "2"}}));
  // Keys go through the same conversions as values, so the text "0x10" becomes the integer key 16.
  ASSERT_TRUE(Lenient().Decode(Map{{"by-number", Map{{"0x10", "a"}, {3, "b"}}}}, &out));
  EXPECT_EQ(out.by_number, (std::map<int, std::string>{{16, "a"}, {3, "b"}}));
}

TEST(DecodeMap, CollectsEveryFailingEntry) {
  AllKinds out;
  // Three of the four entries fail, in two different ways: a and d are null, c has the wrong kind.
  // This shows that the messages are joined by commas in entry order.
  Map headers{{"a", nullptr}, {"b", "ok"}, {"c", List{}}, {"d", nullptr}};
  auto r = Lenient().Decode(Map{{"headers", headers}}, &out);
  EXPECT_EQ(ErrorText(r),
            "filed headers[a] invalid,"
            "'headers[c]' expected type 'string', got unconvertible type 'list',"
            "filed headers[d] invalid");
  EXPECT_EQ(out.headers.at("b"), "ok");  // entries that succeeded are kept
  // A source of the wrong kind gives one message for the field, without any entry in brackets.
  EXPECT_EQ(ErrorText(Lenient().Decode(Map{{"headers", "x"}}, &out)), "'headers' expected a map, got 'string'");
}

// ---------------------------------------------------------------------------------------------
// Records

Map ShadowSocksEntry() {
  // Holds the five required keys plus "type", which no field of the record declares, so decodes of
  // this entry also show that unknown keys are ignored.
  return Map{{"name", "ss1"}, {"type", "ss"},     {"server", "example.org"},
             {"port", 443},   {"cipher", "none"}, {"password", "x"}};
}

TEST(DecodeRecord, FillsSampleEntryIgnoringUnknownKeys) {
  Map src = ShadowSocksEntry();
  src.Set("udp", true);
  src.Set("alpn", List{"h2", "http/1.1"});
  src.Set("plugin-opts", Map{{"mode", "tls"}, {"host", "h"}});
  src.Set("ip-version", "ipv4");
  // Belongs to the embedded BasicOption but sits at the top level of the source; the text is
  // parsed as hexadecimal and gives 16.
  src.Set("routing-mark", "0x10");
  ShadowSocksOption opt;
  // The streamed part is evaluated just when the assertion fails, so the second decode serves to
  // print the message.
  ASSERT_TRUE(ProxyDecoder().Decode(src, &opt)) << ErrorText(ProxyDecoder().Decode(src, &opt));
  EXPECT_EQ(opt.name, "ss1");
  EXPECT_EQ(opt.server, "example.org");
  EXPECT_EQ(opt.port, 443);
  EXPECT_TRUE(opt.udp);
  EXPECT_EQ(opt.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(opt.plugin_opts.at("mode"), Value("tls"));
  EXPECT_EQ(opt.ip_version, Prefer::kIPv4);
  EXPECT_EQ(opt.routing_mark, 16);
  EXPECT_EQ(opt.udp_over_tcp_version, 1);  // preset default survives
}

TEST(DecodeRecord, MissingRequiredKeysGiveOneSortedMessage) {
  Map src{{"name", "a"}, {"server", "s"}, {"port", 1}};
  ShadowSocksOption opt;
  // The missing keys are sorted by name, not by declaration, which would put password first. The
  // empty quotes stand for the root record, which has no path.
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(src, &opt)), "'' has unset fields: cipher, password");
}

TEST(DecodeRecord, AbsentSourceReportsEveryRequiredField) {
  ShadowSocksOption opt;
  // A null source is treated like a record with no keys at all, not as a value of the wrong kind.
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(Value(), &opt)),
            "'' has unset fields: cipher, name, password, port, server");
}

TEST(DecodeRecord, TwoFailingFieldsAndOneMissing) {
  Map src{{"name", "a"}, {"server", List{}}, {"port", "http"}, {"password", "p"}};
  ShadowSocksOption opt;
  // Field errors come first in declaration order, and the list of missing keys follows once all
  // fields have been tried.
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(src, &opt)),
            "'server' expected type 'string', got unconvertible type 'list',"
            "cannot parse 'port' as int: parsing \"http\": invalid syntax,"
            "'' has unset fields: cipher");
  EXPECT_EQ(opt.name, "a");  // fields that succeeded keep their new values
}

TEST(DecodeRecord, EmbeddedFieldsComeAfterOwnFields) {
  Map src = ShadowSocksEntry();
  src.Set("tfo", "yes");  // embedded, declared first
  src.Set("udp", "no");
  ShadowSocksOption opt;
  // tfo comes before udp in both the source and kFields, so the expected order can only come from
  // own fields being handled before embedded ones.
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(src, &opt)),
            "'udp' expected type 'bool', got unconvertible type 'string',"
            "'tfo' expected type 'bool', got unconvertible type 'string'");
}

TEST(DecodeRecord, NullValueKeepsPresetAndCountsAsPresent) {
  Map src = ShadowSocksEntry();
  // password is required, but a null under its key is enough to keep it off the unset list, and
  // the preset stays as it was.
  src.Set("password", nullptr);
  src.Set("udp-over-tcp-version", nullptr);
  ShadowSocksOption opt;
  opt.password = "preset";
  ASSERT_TRUE(ProxyDecoder().Decode(src, &opt));
  EXPECT_EQ(opt.password, "preset");
  EXPECT_EQ(opt.udp_over_tcp_version, 1);
}

TEST(DecodeRecord, NestedErrorsJoinIntoOneFlatList) {
  AllKinds out;
  Map src{{"nested", Map{{"level", "x"}}}, {"s", true}};
  // s comes first because it is declared before nested, although the source lists nested first.
  // The two errors from the inner record are spliced in one after the other, with "nested" as the
  // start of their paths.
  EXPECT_EQ(ErrorText(Lenient().Decode(src, &out)),
            "'s' expected type 'string', got unconvertible type 'bool',"
            "cannot parse 'nested.level' as int: parsing \"x\": invalid syntax,"
            "'nested' has unset fields: mode");
  EXPECT_EQ(ErrorText(Lenient().Decode(Map{{"nested", 5}}, &out)), "'nested' expected a map, got 'int64'");
}

TEST(DecodeRecord, SourceThatIsNotAMap) {
  ShadowSocksOption opt;
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(Value(List{}), &opt)), "'' expected a map, got 'list'");
}

TEST(DecodeRecord, NullDestination) {
  // The cast gives the null a record type, which a bare nullptr would not have. The decoder
  // reports the null as an error instead of writing through it.
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(Map{}, static_cast<ShadowSocksOption*>(nullptr))),
            "decode must recive a ptr struct");
}

// Key lookup: exact first, then case-blind with the decoder's rewriter.
struct KeyCase {
  const char* label;
  Decoder decoder;
  Map source;
  // Both expectations default to the values a KeyOption starts with, so a row for a key that must
  // not match expects untouched members.
  bool expect_skip = false;  // value of skip-cert-verify
  int expect_size = 0;       // value of size-limit
};

// Both fields are optional, so a key that is not found still gives a successful decode and shows
// up as an unchanged default.
struct KeyOption {
  bool skip_cert_verify = false;
  int size_limit = 0;
  static constexpr auto kFields = Fields(Field("skip-cert-verify", &KeyOption::skip_cert_verify, kOmitEmpty),
                                         Field("size-limit", &KeyOption::size_limit, kOmitEmpty));
};

class KeyLookupTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyLookupTest, Finds) {
  const KeyCase& c = GetParam();
  KeyOption opt;
  // Rows that expect no match must pass this as well: an unmatched key is ignored and is not an
  // error.
  ASSERT_TRUE(c.decoder.Decode(c.source, &opt));
  EXPECT_EQ(opt.skip_cert_verify, c.expect_skip);
  EXPECT_EQ(opt.size_limit, c.expect_size);
}

// Letter case is ignored by each decoder that has a case row, but just the proxy and inbound rows
// show underscores treated as hyphens; for provider and obfs the underscored key finds nothing.
// The two exact_wins rows swap the order of the entries to show that an exact key beats a
// case-blind one wherever it stands. A key that is not text, such as 1 or true, matches no field.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyLookupTest,
    ::testing::Values(KeyCase{"proxy_underscores", ProxyDecoder(), Map{{"skip_cert_verify", true}}, true, 0},
                      KeyCase{"proxy_case", ProxyDecoder(), Map{{"Skip-Cert-Verify", true}}, true, 0},
                      KeyCase{"proxy_both", ProxyDecoder(), Map{{"SKIP_cert-Verify", 1}}, true, 0},
                      KeyCase{"inbound_underscores", InboundDecoder(), Map{{"Size_Limit", 5}}, false, 5},
                      KeyCase{"provider_case", ProviderDecoder(), Map{{"Size-Limit", 5}}, false, 5},
                      KeyCase{"provider_no_rewrite", ProviderDecoder(), Map{{"size_limit", 5}}, false, 0},
                      KeyCase{"obfs_no_rewrite", ObfsDecoder(), Map{{"skip_cert_verify", true}}, false, 0},
                      KeyCase{"group_case", GroupDecoder(), Map{{"SIZE-LIMIT", 5}}, false, 5},
                      KeyCase{"exact_wins_after", ProxyDecoder(), Map{{"Size-Limit", 1}, {"size-limit", 2}}, false, 2},
                      KeyCase{"exact_wins_before", ProxyDecoder(), Map{{"size-limit", 2}, {"SIZE-LIMIT", 1}}, false, 2},
                      KeyCase{"non_text_keys_ignored", ProxyDecoder(), Map{{1, 5}, {true, 1}}, false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DecodeRecord, MissingKeyIsReportedAsRewritten) {
  Req r;
  // The report names the key after rewriting, a-b, because that is the spelling this decoder looks
  // for; the group decoder leaves a_b as declared.
  EXPECT_EQ(ErrorText(ProxyDecoder().Decode(Map{}, &r)), "'' has unset fields: a-b");
  EXPECT_EQ(ErrorText(GroupDecoder().Decode(Map{}, &r)), "'' has unset fields: a_b");
  // "A-B" matches in two steps: the declared a_b is rewritten to a-b, and the comparison then
  // ignores case.
  ASSERT_TRUE(ProxyDecoder().Decode(Map{{"A-B", 3}}, &r));
  EXPECT_EQ(r.a_b, 3);
}

TEST(DecodeRecord, UnicodeCaseFolding) {
  Opt o;
  // U+1E9E capital sharp s folds to U+00DF; U+212A Kelvin sign folds to k.
  ASSERT_TRUE(GroupDecoder().Decode(Map{{"STRA\u1E9EE", 1}, {"\u212A", 2}}, &o));
  EXPECT_EQ(o.strasse, 1);
  EXPECT_EQ(o.kelvin, 2);
}

// squash and remain, which no record of the system uses but the decoder supports.
struct Squashed {
  // Squashed, so its fields are looked up in the parent's map, and its required mode must appear
  // at that level.
  Nested inner;
  std::string own;
  // Collects the entries that no other field has claimed, with their keys converted to text.
  std::map<std::string, Value> rest;
  static constexpr auto kFields = Fields(Field("", &Squashed::inner, kSquash), Field("own", &Squashed::own, kOmitEmpty),
                                         Field("", &Squashed::rest, kRemain));
};

TEST(DecodeRecord, SquashAndRemain) {
  Squashed s;
  // mode goes to inner and own to its field, which leaves "x" and the number 2 for rest, the
  // latter under the key "2".
  ASSERT_TRUE(Lenient().Decode(Map{{"mode", "m"}, {"own", "o"}, {"x", 1}, {2, "y"}}, &s));
  EXPECT_EQ(s.inner.mode, "m");
  EXPECT_EQ(s.own, "o");
  EXPECT_EQ(s.rest, (std::map<std::string, Value>{{"x", Value(1)}, {"2", Value("y")}}));
}

TEST(DecodeRecord, SquashOfNonRecordIsReportedFirst) {
  Bad b;
  // The source supplies nothing for opts, yet its error appears, and it comes ahead of s although
  // s is declared first: squash types are checked before any field is decoded.
  EXPECT_EQ(ErrorText(Lenient().Decode(Map{{"s", List{}}}, &b)),
            "opts: unsupported type for squash: int32,"
            "'s' expected type 'string', got unconvertible type 'list'");
}

TEST(DecodeRecord, EmbeddedMemberAndPresentReference) {
  Outer o;
  // The three keys sit side by side in one map but end up in three places: nested, the optional
  // basic, and Outer itself.
  ASSERT_TRUE(ProxyDecoder().Decode(Map{{"mode", "m"}, {"tfo", true}, {"name", "n"}}, &o));
  EXPECT_EQ(o.nested.mode, "m");
  EXPECT_TRUE(o.basic->tfo);
  EXPECT_EQ(o.name, "n");
}

// ---------------------------------------------------------------------------------------------
// Malformed input never crashes

Value RandomValue(std::mt19937_64& rng, int depth) {
  // Beyond depth 4 the choice shrinks to cases 0 to 6, which leaves out lists and maps. Containers
  // can therefore occur at depths 0 to 4 and the deepest leaves sit at depth 5, so the recursion
  // always ends.
  switch (rng() % (depth > 4 ? 7 : 9)) {
    case 0:
      return Value();
    case 1:
      return Value(rng() % 2 == 0);
    case 2:
      return Value(static_cast<std::int64_t>(rng()));
    case 3:
      return Value(rng());
    case 4: {
      // Picked to strain conversions: 1e308 does not fit a float, 1e-320 is subnormal, and NaN and
      // infinity have no integer value.
      double specials[] = {1e308, -1e308, std::nan(""), INFINITY, -0.0, 3.7, 1e-320};
      return Value(specials[rng() % 7]);
    }
    case 5: {
      // Texts at the edge of what parses: bare or wrong base prefixes, one above the largest
      // uint64, one below the smallest int64, and bytes that are not valid UTF-8. A few valid ones
      // are mixed in so that some decodes get further.
      const char* texts[] = {"",
                             "0x",
                             "-0",
                             "1_",
                             "0b2",
                             "1e999",
                             "true",
                             "AA==",
                             "%%%",
                             "18446744073709551616",
                             "-9223372036854775809",
                             "\xff\xfe",
                             "dual",
                             "8080"};
      // The 14 must equal the number of texts above; a larger number would read past the array, a
      // smaller one would leave texts unused.
      return Value(texts[rng() % 14]);
    }
    case 6:
      return Value(static_cast<float>(rng() % 1000) / 7.0f);
    case 7: {
      List l;
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) l.push_back(RandomValue(rng, depth + 1));
      return Value(std::move(l));
    }
    default: {
      // These are field names from the sample records, so random maps reach real fields instead of
      // being ignored as unknown. The upper-case TFO needs the case-blind lookup.
      const char* keys[] = {"b",    "i8",      "u64",       "f32",    "s",    "bytes", "ints",        "maps",
                            "opts", "headers", "by-number", "nested", "opt",  "ptr",   "any",         "prefer",
                            "arr",  "mode",    "level",     "name",   "port", "alpn",  "plugin-opts", "TFO"};
      Map m;
      for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
        // About one key in five is an integer from 0 to 2, which covers keys that are not text.
        // The 24 must match the number of names above.
        Value key = rng() % 5 == 0 ? Value(static_cast<std::int64_t>(rng() % 3)) : Value(keys[rng() % 24]);
        m.Set(key, RandomValue(rng, depth + 1));
      }
      return Value(std::move(m));
    }
  }
}

TEST(DecodeMalformed, RandomTreesGiveErrorsNotCrashes) {
  // The seed is fixed and the standard defines this generator's output, so a tree that causes
  // trouble comes back on the next run.
  std::mt19937_64 rng(20240501);
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    Value src = RandomValue(rng, 0);
    // Both destinations are shared by the three decoders in the loop below, so the later ones also
    // write over whatever an earlier, perhaps failed, decode left behind.
    AllKinds all;
    ShadowSocksOption ss;
    for (const Decoder& d : {Lenient(), Strict(), ProxyDecoder()}) {
      auto r1 = d.Decode(src, &all);
      auto r2 = d.Decode(src, &ss);
      for (const auto* r : {&r1, &r2}) {
        if (!*r) {
          ++failures;
          // A failure must explain itself; which text it gives cannot be predicted for a random
          // tree.
          EXPECT_FALSE(r->error().Message().empty());
        }
      }
    }
  }
  // Guards against an empty pass: without a single failure the loop would have tested no error
  // path.
  EXPECT_GT(failures, 0);
}

TEST(DecodeMalformed, DeepTreeIntoAnySlotAndNestedLists) {
  Value deep = Value(1);
  // Each pass wraps the previous value in a list, giving 400 lists around the integer 1.
  for (int i = 0; i < 400; ++i) deep = Value(List{deep});
  AllKinds out;
  ASSERT_TRUE(Lenient().Decode(Map{{"any", deep}}, &out));
  EXPECT_EQ(out.any, deep);
  // The first element is already a list where an int is wanted, so the error is at ints[0] and the
  // depth below it does not matter.
  EXPECT_EQ(ErrorText(Lenient().Decode(Map{{"ints", deep}}, &out)),
            "'ints[0]' expected type 'int32', got unconvertible type 'list'");
}

// Contains itself, so the depth of a decode is set by the source and not by the type.
struct Tree {
  std::vector<Tree> kids;
  static constexpr auto kFields = Fields(Field("kids", &Tree::kids, kOmitEmpty));
};

TEST(DecodeMalformed, RecursiveRecordDepthIsBounded) {
  // Builds the given number of "kids" levels around an empty map; for 2 the result is a map whose
  // kids hold one map whose kids hold one empty map.
  auto nest = [](int levels) {
    Value v = Value(Map{});
    for (int i = 0; i < levels; ++i) v = Value(Map{{"kids", List{v}}});
    return v;
  };
  Tree t;
  // An ordinary depth has to go on working, which keeps the limit from being set too low.
  ASSERT_TRUE(Lenient().Decode(nest(100), &t));
  ASSERT_EQ(t.kids.size(), 1u);
  EXPECT_EQ(t.kids[0].kids.size(), 1u);
  // The limit lies somewhere between 100 and 5000 levels. The test does not fix the exact number,
  // just that excess depth comes back as an error instead of exhausting the stack.
  auto r = Lenient().Decode(nest(5000), &t);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace zelk::structure
