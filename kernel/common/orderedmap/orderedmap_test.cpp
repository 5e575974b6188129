/*
 * Checks that an ordered map keeps entries in the order their keys were first set, through
 * updates, deletes, moves, copies and round trips to JSON and YAML. The tests build small maps and
 * compare the whole key sequence, forwards with Keys() and in places backwards from Newest(). Maps
 * of int show what happens when a value has the wrong type, while maps of JSON or YAML nodes
 * accept nested values. Several failure tests also look at what the map holds afterwards, since
 * reading stops at the bad entry without undoing the earlier ones.
 */
#include "kernel/common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

namespace zelk::orderedmap {
namespace {

using Map = OrderedMap<std::string, int>;

std::vector<std::string> Order(const Map& m) { return m.Keys(); }

// Follows Prev from the newest entry until null, so a broken backward link shows up here even when
// Keys() looks right.
std::vector<std::string> Backwards(const Map& m) {
  std::vector<std::string> out;
  for (auto* p = m.Newest(); p != nullptr; p = p->Prev()) out.push_back(p->Key);
  return out;
}

using Keys = std::vector<std::string>;

TEST(OrderedMap, SetKeepsPlaceDeleteForgetsIt) {
  Map m;
  m.AddPairs({{"a", 1}, {"b", 2}, {"c", 3}});
  // Set returns the value it replaced and whether the key was present, so an update gives 1 and
  // true and leaves a in first place.
  EXPECT_EQ(m.Set("a", 10), (std::pair<int, bool>{1, true}));
  EXPECT_EQ(Order(m), (Keys{"a", "b", "c"}));
  EXPECT_EQ(m.Delete("a"), (std::pair<int, bool>{10, true}));
  EXPECT_EQ(m.Delete("a"), (std::pair<int, bool>{0, false}));
  // After the delete, a counts as a new key: there is no old value to return, and it joins at the
  // end, turning b, c into b, c, a.
  EXPECT_EQ(m.Set("a", 1), (std::pair<int, bool>{0, false}));
  EXPECT_EQ(Order(m), (Keys{"b", "c", "a"}));
  EXPECT_EQ(Backwards(m), (Keys{"a", "c", "b"}));
  EXPECT_EQ(m.Len(), 3u);
  EXPECT_EQ(m.Get("zz"), (std::pair<int, bool>{0, false}));
  EXPECT_EQ(m.Value("c"), 3);
  EXPECT_EQ(m.GetPair("zz"), nullptr);
  EXPECT_EQ(m.GetPair("b")->Next()->Key, "c");
}

TEST(OrderedMap, Moves) {
  struct Case {
    std::string op, key, mark;
    Keys want;
  };
  // Each case starts from a, b, c, d. The before and after cases move a key in both directions
  // past its mark, and the last two use a key as its own mark, which must succeed and change
  // nothing.
  const Case cases[] = {
      {"front", "c", "", {"c", "a", "b", "d"}},   {"back", "a", "", {"b", "c", "d", "a"}},
      {"before", "d", "a", {"d", "a", "b", "c"}}, {"before", "a", "c", {"b", "a", "c", "d"}},
      {"after", "a", "d", {"b", "c", "d", "a"}},  {"after", "d", "a", {"a", "d", "b", "c"}},
      {"before", "b", "b", {"a", "b", "c", "d"}}, {"after", "c", "c", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    // A fresh map per case keeps one move from changing the starting order of the next.
    Map m{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
    Map::KeyResult<void> r;
    if (c.op == "front") r = m.MoveToFront(c.key);
    if (c.op == "back") r = m.MoveToBack(c.key);
    if (c.op == "before") r = m.MoveBefore(c.key, c.mark);
    if (c.op == "after") r = m.MoveAfter(c.key, c.mark);
    ASSERT_TRUE(r.has_value()) << c.op << " " << c.key;
    EXPECT_EQ(Order(m), c.want) << c.op << " " << c.key << " " << c.mark;
    // The wanted order is reversed for the walk from the newest entry, so a move has to repair the
    // links in both directions and at both ends.
    Keys reversed(c.want.rbegin(), c.want.rend());
    EXPECT_EQ(Backwards(m), reversed) << c.op << " " << c.key;
  }
}

TEST(OrderedMap, MissingKeysAreNamedAndNothingMoves) {
  Map m{{"a", 1}, {"b", 2}};
  // The key exists and only the mark is missing, so the error must name the mark, and a must not
  // have been taken out of its place.
  auto r = m.MoveAfter("a", "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().MissingKey, "nope");
  EXPECT_EQ(r.error().Message(), "missing key: nope");
  EXPECT_EQ(Order(m), (Keys{"a", "b"}));

  auto first = m.MoveBefore("x", "y");  // the key is looked up before the mark
  EXPECT_EQ(first.error().MissingKey, "x");
  EXPECT_EQ(m.MoveToFront("q").error().ToError().Message(), "missing key: q");
  EXPECT_EQ(m.GetAndMoveToBack("q").error().MissingKey, "q");
  // Moving and reading in one call: b goes from second to first place and its value 2 comes back.
  // The next call undoes the move.
  EXPECT_EQ(*m.GetAndMoveToFront("b"), 2);
  EXPECT_EQ(Order(m), (Keys{"b", "a"}));
  EXPECT_EQ(*m.GetAndMoveToBack("b"), 2);
  EXPECT_EQ(Order(m), (Keys{"a", "b"}));
}

TEST(OrderedMap, AbsentAndCopiedMaps) {
  const Map* absent = nullptr;
  EXPECT_EQ(Len(absent), 0u);
  EXPECT_EQ(Oldest(absent), nullptr);
  EXPECT_EQ(Newest(absent), nullptr);
  // A null map pointer is written as null, unlike an empty map, which is written as {}.
  EXPECT_EQ(*MarshalJSON(absent), "null");
  EXPECT_TRUE(MarshalYAML(absent).IsNull());

  Map m{{"b", 1}, {"a", 2}};
  // The copy has its own entries, so the c added to m afterwards must not appear in it.
  Map copy = m;
  m.Set("c", 3);
  EXPECT_EQ(Order(copy), (Keys{"b", "a"}));
  Map moved = std::move(m);
  EXPECT_EQ(Order(moved), (Keys{"b", "a", "c"}));
  EXPECT_EQ(m.Len(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  EXPECT_EQ(m.Oldest(), nullptr);
}

using JMap = OrderedMap<std::string, nlohmann::json>;

TEST(OrderedMapJson, ReadsAndWritesInDocumentOrder) {
  JMap m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"b": 1, "a": {"z": [1, {"q": null}], "y": "t"}, "c": [true]})").has_value());
  EXPECT_EQ(m.Keys(), (Keys{"b", "a", "c"}));
  EXPECT_EQ(m.Value("a")["z"][1].contains("q"), true);
  EXPECT_EQ(m.Value("a")["y"], "t");
  auto text = m.MarshalJSON();
  ASSERT_TRUE(text.has_value());
  // Only the outer order is the document's. The value of a is a plain nlohmann::json object, which
  // sorts its keys, so y comes out before z although z was read first.
  EXPECT_EQ(*text, "{\"b\"\n:1\n,\"a\"\n:{\"y\":\"t\",\"z\":[1,{\"q\":null}]}\n,\"c\"\n:[true]\n}");
  // The line breaks are white space to any reader.
  EXPECT_EQ(nlohmann::ordered_json::parse(*text).begin().key(), "b");

  // Reading adds to what is there; a repeated key keeps its first place with the last value.
  ASSERT_TRUE(m.UnmarshalJSON(R"({"d": 4, "b": 2, "d": 5})").has_value());
  EXPECT_EQ(m.Keys(), (Keys{"b", "a", "c", "d"}));
  EXPECT_EQ(m.Value("b"), 2);
  EXPECT_EQ(m.Value("d"), 5);
}

TEST(OrderedMapJson, HtmlSafeStrings) {
  JMap m;
  m.Set("<k>", "a&b");
  EXPECT_EQ(*m.MarshalJSON(), "{\"\\u003ck\\u003e\"\n:\"a\\u0026b\"\n}");
  JMap empty;
  EXPECT_EQ(*empty.MarshalJSON(), "{}");
}

TEST(OrderedMapJson, Errors) {
  struct Case {
    std::string_view text;
    std::string message;  // empty: any tokenizer error
  };
  // The first three are valid JSON of another kind and get the map's own message. The rest are
  // empty, cut short or malformed, and fail in the tokenizer.
  const Case cases[] = {
      {"[1, 2]", "expect JSON object open with '{'"},
      {"5", "expect JSON object open with '{'"},
      {"\"x\"", "expect JSON object open with '{'"},
      {"", ""},
      {"{\"a\": 1,", ""},
      {"{\"a\" 1}", ""},
      {"{\"a\": 1]", ""},
  };
  for (const auto& c : cases) {
    JMap m;
    auto r = m.UnmarshalJSON(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.text;
    } else {
      EXPECT_NE(r.error().Message().find("parse error"), std::string::npos) << c.text;
    }
  }

  // Entries read before a failure stay; a value of the wrong type is the decoder's error.
  Map typed;
  // "two" cannot become an int, so reading stops at b: a is already stored and c is never reached.
  auto r = typed.UnmarshalJSON(R"({"a": 1, "b": "two", "c": 3})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(typed.Keys(), (Keys{"a"}));
  JMap partial;
  EXPECT_FALSE(partial.UnmarshalJSON(R"({"a": 1, "b": [1, )").has_value());
  EXPECT_EQ(partial.Keys(), (Keys{"a"}));
}

using YMap = OrderedMap<std::string, YAML::Node>;

TEST(OrderedMapYaml, ReadsInDocumentOrderAndWritesBack) {
  YMap m;
  ASSERT_TRUE(m.UnmarshalYAML(YAML::Load("zeta: 1\nalpha: [a, b]\nmid: {x: 1}\n")).has_value());
  EXPECT_EQ(m.Keys(), (Keys{"zeta", "alpha", "mid"}));
  EXPECT_EQ(m.Value("alpha")[1].as<std::string>(), "b");

  YAML::Emitter out;
  out << m.MarshalYAML();
  // The nested nodes keep their flow style from the input, so the text comes back the same except
  // for the final line break.
  EXPECT_EQ(std::string(out.c_str()), "zeta: 1\nalpha: [a, b]\nmid: {x: 1}");

  Map ints;
  ASSERT_TRUE(ints.UnmarshalYAML(YAML::Load("b: 2\na: 1\nb: 3\n")).has_value());
  EXPECT_EQ(Order(ints), (Keys{"b", "a"}));
  EXPECT_EQ(ints.Value("b"), 3);
}

TEST(OrderedMapYaml, Errors) {
  struct Case {
    std::string_view doc;
    std::string message;
  };
  // The number that ends the message depends on the kind of node: 8 for the plain text and for
  // null, 2 for the sequence.
  const Case cases[] = {
      {"just text", "pipeline must contain YAML mapping, has 8"},
      {"~", "pipeline must contain YAML mapping, has 8"},
      {"[1, 2]", "pipeline must contain YAML mapping, has 2"},
  };
  for (const auto& c : cases) {
    YMap m;
    auto r = m.UnmarshalYAML(YAML::Load(std::string(c.doc)));
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  Map ints;
  // The sequence under b does not convert to int, so only a, read before it, remains.
  EXPECT_FALSE(ints.UnmarshalYAML(YAML::Load("a: 1\nb: [x]\nc: 3\n")).has_value());
  EXPECT_EQ(Order(ints), (Keys{"a"}));
  EXPECT_TRUE(YAML::Node(ints).IsMap());
}

}  // namespace
}  // namespace zelk::orderedmap
