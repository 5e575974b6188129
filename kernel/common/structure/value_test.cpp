/*
 * Checks the value tree and its readers against small literal documents and hand-built trees.
 * Expected results are written as Value literals and compared with deep equality, so the kind of
 * each number matters as well as its size, while the order of map entries has to be checked by
 * index. YAML is read along two paths, ParseYaml over parser events and FromYaml over a yaml-cpp
 * node tree. Failures are recognised by a fragment of the message, so rewording an error in a
 * reader can break a test here.
 */
#include "kernel/common/structure/value.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

namespace zelk::structure {
namespace {

TEST(Map, InsertionOrderReplaceAndKinds) {
  Map m;
  for (int i = 0; i < 20; ++i) m.Set(fmt::format("k{}", i), i);  // past the index threshold
  m.Set("k3", "three");
  m.Set(3, "int key");
  // Replacing "k3" keeps its slot 3, so there are 20 text keys plus the integer 3, which lands
  // last at index 20.
  ASSERT_EQ(m.size(), 21u);
  EXPECT_EQ(m[3].second, Value("three"));
  EXPECT_EQ(*m.Find("k19"), Value(19));
  EXPECT_EQ(*m.FindKey(Value(3)), Value("int key"));
  EXPECT_EQ(m.Find("3"), nullptr);  // text and integer keys differ
  EXPECT_EQ(m.Find("missing"), nullptr);
  EXPECT_EQ(m[20].first, Value(3));

  Map small{{"a", 1}, {"b", 2}};
  Map reordered{{"b", 2}, {"a", 1}};
  EXPECT_EQ(Value(small), Value(reordered));
  EXPECT_NE(Value(small), Value(Map{{"a", 1}}));
  Map floats;
  floats.Set(0.0, "zero");
  // The two zeros compare equal, so this replaces the first value instead of adding an entry.
  floats.Set(-0.0, "negative zero");
  EXPECT_EQ(floats.size(), 1u);
}

TEST(Value, AccessorsGiveZeroForOtherKinds) {
  Value s("text");
  EXPECT_EQ(s.AsInt(), 0);
  EXPECT_TRUE(s.AsList().empty());
  EXPECT_TRUE(s.AsMap().empty());
  EXPECT_EQ(s.Find("x"), nullptr);
  EXPECT_EQ(Value(List{1}).AsString(), "");
  EXPECT_EQ(Value(std::uint8_t{5}).Kind(), ValueKind::kUint);
  EXPECT_EQ(Value(-1).Kind(), ValueKind::kInt);
  EXPECT_EQ(Value(0.5f).AsFloat(), 0.5);
  // Signed and unsigned are separate kinds and never equal, so expected values must be spelled
  // with the kind the reader yields.
  EXPECT_NE(Value(1), Value(std::uint64_t{1}));
  EXPECT_NE(Value(NAN), Value(NAN));
}

TEST(ResolveYamlScalar, Table) {
  struct Case {
    const char* text;
    Value want;
  };
  // YamlNumber tries signed, then unsigned, then the special reals, then decimal reals. Twenty
  // nines fit neither 64-bit integer and become 1e20; 1e400 has the form of a real but is out of
  // range, so it stays text.
  const Case cases[] = {
      {"", Value()},
      {"~", Value()},
      {"NULL", Value()},
      {"true", Value(true)},
      {"False", Value(false)},
      {"yes", Value("yes")},
      {"on", Value("on")},
      {"123", Value(123)},
      {"-12", Value(-12)},
      {"+12", Value(12)},
      {"0x1F", Value(31)},
      {"0o17", Value(15)},
      {"017", Value(15)},
      {"0b11", Value(3)},
      {"1_000", Value(1000)},
      {"0080", Value(80.0)},  // not octal, but it reads as a decimal real
      {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
      {"99999999999999999999", Value(1e20)},
      {"1.5", Value(1.5)},
      {".5", Value(0.5)},
      {"1e3", Value(1000.0)},
      {"-.inf", Value(-std::numeric_limits<double>::infinity())},
      {"1e400", Value("1e400")},
      {"1:20", Value("1:20")},
      {"-", Value("-")},
      {".", Value(".")},
      {"0x1p3", Value("0x1p3")},
      {"abc", Value("abc")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResolveYamlScalar(c.text), c.want);
  }
  // NaN equals nothing, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(ResolveYamlScalar(".NaN").AsFloat()));
}

constexpr const char* kDocument = R"(
port: 7890
name: "123"
tagged: !!str 456
forced: !!float 3
empty:
list: [1, 'two', 3.5, null, true]
base: &base {type: ss, udp: true}
proxy:
  <<: *base
  udp: false
  name: p1
multi:
  <<: [{a: 1}, {a: 2, b: 2}]
  c: 3
1: numeric key
blob: !!binary aGVsbG8=
)";

TEST(ParseYaml, ScalarsAnchorsAndMerges) {
  auto v = ParseYaml(kDocument);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v->Find("port"), Value(7890));
  EXPECT_EQ(*v->Find("name"), Value("123"));
  EXPECT_EQ(*v->Find("tagged"), Value("456"));
  EXPECT_EQ(*v->Find("forced"), Value(3.0));
  EXPECT_EQ(*v->Find("empty"), Value());
  EXPECT_EQ(*v->Find("list"), Value(List{1, "two", 3.5, nullptr, true}));
  // Merged keys are not marked as explicit, so "udp: false" overrides the merged true in slot 1
  // without counting as a duplicate.
  EXPECT_EQ(*v->Find("proxy"), Value(Map{{"type", "ss"}, {"udp", false}, {"name", "p1"}}));
  // Both merged maps have "a"; the earlier one wins, and the later one adds just "b".
  EXPECT_EQ(*v->Find("multi"), Value(Map{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(*v->AsMap().FindKey(Value(1)), Value("numeric key"));
  EXPECT_EQ(*v->Find("blob"), Value("hello"));
  // Keys keep the document's order, merged keys where the merge key stood.
  const Map& proxy = v->Find("proxy")->AsMap();
  EXPECT_EQ(proxy[0].first, Value("type"));
  EXPECT_EQ(proxy[2].first, Value("name"));
}

TEST(ParseYaml, NodeTreeGivesTheSameValue) {
  auto a = ParseYaml(kDocument);
  auto b = FromYaml(YAML::Load(kDocument));
  ASSERT_TRUE(a && b) << (b ? "" : b.error().Message());
  EXPECT_EQ(*a, *b);
}

TEST(ParseYaml, EmptyAndMultipleDocuments) {
  EXPECT_EQ(*ParseYaml(""), Value());
  EXPECT_EQ(*ParseYaml("# only a comment\n"), Value());
  // Take returns false at the first document's end, so "b" is never read.
  EXPECT_EQ(*ParseYaml("a: 1\n---\nb: 2\n"), Value(Map{{"a", 1}}));
  EXPECT_EQ(*ParseYaml("- x\n"), Value(List{"x"}));
}

TEST(ParseYaml, MalformedDocumentsFail) {
  struct Case {
    const char* doc;
    const char* contains;
  };
  // In the cyclic row, x enters the anchor table only when its list closes, so the alias inside
  // finds no entry and the search of open collections reports the cycle. Rows that expect just
  // "yaml" check little more than the prefix.
  const Case cases[] = {
      {"a: 1\na: 2\n", "mapping key \"a\" already defined at line 1"},
      {"a: &x [*x]\n", "anchor refers to a node that contains it"},
      {"a: *nowhere\n", "yaml"},
      {"a: [1, 2\n", "yaml"},
      {"? [1, 2]\n: x\n", "invalid map key"},
      {"a:\n  <<: 5\n", "map merge requires map or sequence of maps"},
      {"a: !!int abc\n", "cannot decode !!int `abc`"},
      {"a: !!bool 1\n", "cannot decode !!bool `1`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto v = ParseYaml(c.doc);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Message().find(c.contains), std::string::npos) << v.error().Message();
  }
}

TEST(ParseYaml, ExcessiveAliasingFails) {
  // Each level weighs one more than ten times the previous: 11, 111, 1111 and so on. With a5 at
  // 1,111,111 nodes, the third alias inside a6 takes the running total past kMaxYamlNodes
  // (4,194,304).
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    doc += fmt::format("a{}: &a{} [*a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}, *a{}]\n", i, i, i - 1, i - 1,
                       i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  }
  auto v = ParseYaml(doc);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("excessive aliasing"), std::string::npos);
  // The node converter walks an aliased node again at each use, so a lower limit keeps this quick;
  // it is passed within a4, which alone would weigh 111,111.
  auto n = FromYaml(YAML::Load(doc), 100000);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Message().find("excessive aliasing"), std::string::npos);
}

TEST(ParseYaml, DeepNestingFails) {
  // Open refuses a collection once kMaxDepth are open, so the 513th bracket fails.
  std::string doc(kMaxDepth + 10, '[');
  doc += std::string(kMaxDepth + 10, ']');
  auto v = ParseYaml(doc);
  ASSERT_FALSE(v);
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(ParseYaml(ok));
}

TEST(FromYaml, CyclicNodeFails) {
  YAML::Node n = YAML::Load("a: &x [*x]\n");
  // The converter does not detect cycles; it descends one list per level until the depth limit
  // stops it, long before the node limit.
  auto v = FromYaml(n);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("nesting deeper than"), std::string::npos);
}

TEST(Json, NumbersKeysAndOrder) {
  auto v = ParseJson(R"({"z": 1, "a": -2, "big": 18446744073709551615, "r": 1.5,
                         "l": [null, true, "s"], "o": {}})");
  ASSERT_TRUE(v);
  const Map& m = v->AsMap();
  EXPECT_EQ(m[0].first, Value("z"));
  EXPECT_EQ(*m.Find("z"), Value(1));
  EXPECT_EQ(*m.Find("a"), Value(-2));
  EXPECT_EQ(*m.Find("big"), Value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(*m.Find("r"), Value(1.5));
  EXPECT_EQ(*m.Find("l"), Value(List{nullptr, true, "s"}));
  EXPECT_EQ(*m.Find("o"), Value(Map{}));

  // nlohmann::json sorts its keys, unlike the ordered parse above; the comparison below ignores
  // order anyway.
  auto sorted = FromJson(nlohmann::json::parse(R"({"b": 1, "a": [2]})"));
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, Value(Map{{"a", List{2}}, {"b", 1}}));
}

TEST(Json, MalformedAndDeep) {
  EXPECT_FALSE(ParseJson("{\"a\": "));
  EXPECT_FALSE(ParseJson(""));
  std::string deep(kMaxDepth + 5, '[');
  deep += std::string(kMaxDepth + 5, ']');
  auto v = ParseJson(deep);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("nesting deeper than"), std::string::npos);
}

}  // namespace
}  // namespace zelk::structure

namespace zelk::structure {
namespace {

TEST(ParseYaml, NanKeyIsRefusedNotCrashing) {
  // MapBuilder::Add must refuse NaN before storing it: it looks the key up again right after Set
  // and dereferences the result, which would be empty for a key unequal to itself.
  auto v = ParseYaml(".nan: 1\nok: 2\n");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("invalid map key"), std::string::npos);
}

}  // namespace
}  // namespace zelk::structure
