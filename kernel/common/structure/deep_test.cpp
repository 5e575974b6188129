// Trees and documents that nest far deeper than any configuration: built by hand they must be
// destroyed, compared and printed without exhausting the stack; read from a document they must
// fail with a clear error.
#include <pthread.h>

#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kernel/common/structure/value.h"

namespace zelk::structure {
namespace {

constexpr int kMillion = 1'000'000;
// Built by hand and walked on a thread with a stack of kSmallStack: a walk that recursed over
// the levels would need at least 16 bytes a level (a return address and a frame), 1.6 MB.
constexpr int kHandBuiltLevels = 100'000;
constexpr size_t kSmallStack = 1u << 20;
constexpr int kYamlDeep = 100'000;  // the YAML scanner is slow on such input, not the tree

// Lists and single-entry maps taking turns, `levels` deep, around the number 7.
Value DeepTree(int levels) {
  Value v = 7;
  for (int i = 0; i < levels; ++i) v = (i % 2 == 0) ? Value(List{v}) : Value(Map{{"k", v}});
  return v;
}

// Runs `body` on a thread of its own whose stack holds kSmallStack bytes.
void OnASmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

TEST(DeepValue, TreesFarDeeperThanTheStackAreComparedPrintedAndDestroyed) {
  OnASmallStack([] {
    Value a = DeepTree(kHandBuiltLevels);
    Value b = DeepTree(kHandBuiltLevels);
    EXPECT_TRUE(a == b);

    std::ostringstream text;
    text << a;
    const std::string s = text.str();
    EXPECT_EQ(s.size(), std::size_t{kHandBuiltLevels / 2} * (2 + 7) + 1);  // "[" "]" and `{"k": ` `}`
    EXPECT_EQ(s.substr(0, 8), "{\"k\": [{");
    EXPECT_EQ(s.substr(s.size() - 4), "]}]}");

    Value shared = a;  // destroying one holder leaves the other's tree whole
    a = Value();
    EXPECT_TRUE(shared == b);
    b = Value();
    shared = Value();
  });
}

TEST(DeepValue, MovedFromValueIsNull) {
  Value a = List{1, 2};
  Value b = std::move(a);
  EXPECT_TRUE(a.IsNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b, Value(List{1, 2}));
}

struct DeepDoc {
  const char* what;
  std::string text;
  bool json;
};

TEST(DeepDocument, FailsWithAClearError) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  // An alias placed deep down brings its own depth along: 40 anchors of 100 levels each make
  // a tree 4,000 levels deep from a short text.
  std::string aliased = "a0: &a0 " + repeat("[", 100) + "x" + repeat("]", 100) + "\n";
  for (int i = 1; i < 40; ++i) {
    aliased += fmt::format("a{}: &a{} {}*a{}{}\n", i, i, repeat("[", 100), i - 1, repeat("]", 100));
  }
  const DeepDoc docs[] = {
      {"json lists", repeat("[", kMillion) + repeat("]", kMillion), true},
      {"json maps", repeat("{\"a\":", kMillion) + "1" + repeat("}", kMillion), true},
      {"json unterminated", repeat("[", kMillion), true},
      {"yaml flow lists", repeat("[", kYamlDeep) + repeat("]", kYamlDeep), false},
      {"yaml flow maps", repeat("{a: ", kYamlDeep) + "1" + repeat("}", kYamlDeep), false},
      {"yaml block lists", repeat("- ", kYamlDeep) + "x\n", false},
      {"yaml aliases", aliased, false},
  };
  for (const DeepDoc& d : docs) {
    SCOPED_TRACE(d.what);
    auto v = d.json ? ParseJson(d.text) : ParseYaml(d.text);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Message().find("document nests too deeply"), std::string::npos) << v.error().Message();
  }
}

// Aliases count at their full depth: a document reaches the limit through them and no further.
TEST(DeepDocument, AtTheLimitIsRead) {
  auto nest = [](int levels, std::string_view inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  const std::string anchors = "a0: &a0 " + nest(250, "x") + "\n" + "a1: &a1 " + nest(250, "*a0") + "\n";
  // The document's map, the lists around the alias and the alias's 500 levels.
  auto at = ParseYaml(anchors + "c: " + nest(kMaxDepth - 501, "*a1") + "\n");
  ASSERT_TRUE(at) << at.error().Message();
  auto past = ParseYaml(anchors + "c: " + nest(kMaxDepth - 500, "*a1") + "\n");
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().Message().find("document nests too deeply"), std::string::npos);

  ASSERT_TRUE(ParseJson(nest(kMaxDepth, "")));
  EXPECT_FALSE(ParseJson(nest(kMaxDepth + 1, "")));
}

}  // namespace
}  // namespace zelk::structure
