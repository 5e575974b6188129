// Documents read the way the configuration reader read them before its parser changed: each row
// is a document and its typed tree ("= ...") or its error ("! ..."), recorded from the earlier
// reader. Syntax errors now carry the parser's own wording; where a row changed, the comment
// above it keeps the earlier result.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "kernel/common/structure/value.h"

namespace zelk::structure {
namespace {

// The tree with reals marked, so 1 and 1.0 do not read alike.
void WriteTyped(std::ostream& o, const Value& v) {
  if (v.IsList()) {
    o << '[';
    const char* sep = "";
    for (const Value& e : v.AsList()) {
      o << sep;
      sep = ", ";
      WriteTyped(o, e);
    }
    o << ']';
  } else if (v.IsMap()) {
    o << '{';
    const char* sep = "";
    for (const auto& [k, e] : v.AsMap()) {
      o << sep;
      sep = ", ";
      WriteTyped(o, k);
      o << ": ";
      WriteTyped(o, e);
    }
    o << '}';
  } else if (v.IsFloat()) {
    o << "f:" << v;
  } else {
    o << v;
  }
}

std::string ReadAs(const std::string& doc) {
  auto v = ParseYaml(doc);
  std::ostringstream o;
  if (!v) return "! " + v.error().Message();
  o << "= ";
  WriteTyped(o, *v);
  return o.str();
}

struct Row {
  std::string doc;
  std::string want;
};

const Row kRows[] = {
    // Read the same as before the parser changed (value trees, or the tree's own errors).
    {"", "= null"},
    {"# only a comment\n", "= null"},
    {"---\n", "= null"},
    {"--- |\n  text\n", "= \"text\\u000a\""},
    {"a: 1\n---\nb: 2\n", "= {\"a\": 1}"},
    {"a: 1\n---\nb: [\n", "= {\"a\": 1}"},
    {"- x\n- y\n", "= [\"x\", \"y\"]"},
    {"plain\n", "= \"plain\""},
    {"port: 7890\nmode: rule\nallow-lan: false\nipv6: true\n",
     "= {\"port\": 7890, \"mode\": \"rule\", \"allow-lan\": false, \"ipv6\": true}"},
    {"n: [0, -0, +1, -12, 0x1F, 0o17, 017, 0b101, 1_000, 9223372036854775807, 9223372036854775808, "
     "18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]\n",
     "= {\"n\": [0, 0, 1, -12, 31, 15, 15, 5, 1000, 9223372036854775807, 9223372036854775808u, 18446744073709551615u, "
     "f:1.8446744073709552E+19, -9223372036854775808, f:-9.223372036854776E+18]}"},
    {"f: [1.5, -2.5e3, .5, 5., 1e3, 1E-2, +.inf, -.inf, .Inf, .NAN, 1.5e400, 1_0.5, 0x1p3, 1.2.3]\n",
     "= {\"f\": [f:1.5E+00, f:-2.5E+03, f:5E-01, f:5E+00, f:1E+03, f:1E-02, f:+Inf, f:-Inf, f:+Inf, f:NaN, "
     "\"1.5e400\", \"1_0.5\", \"0x1p3\", \"1.2.3\"]}"},
    {"b: [true, True, TRUE, false, False, FALSE, yes, no, on, off, y, n, tRue]\n",
     "= {\"b\": [true, true, true, false, false, false, \"yes\", \"no\", \"on\", \"off\", \"y\", \"n\", \"tRue\"]}"},
    {"z: [~, null, Null, NULL, nULL, '', \"\", '~', \"null\"]\n",
     "= {\"z\": [null, null, null, null, \"nULL\", \"\", \"\", \"~\", \"null\"]}"},
    {"s: ['123', \"0x10\", '1.5', \"true\", plain text, 'it''s', \"tab\\there\", \"\\u00e9\\x41\\n\", \"\\\"q\\\"\"]\n",
     "= {\"s\": [\"123\", \"0x10\", \"1.5\", \"true\", \"plain text\", \"it's\", \"tab\\u0009here\", \"\xc3"
     "\xa9"
     "A\\u000a\", \"\\\"q\\\"\"]}"},
    {"lit: |\n  line1\n  line2\nfold: >\n  a\n  b\n\n  c\nstrip: |-\n  x\n\nkeep: |+\n  y\n\nind: |2\n    deeper\n",
     "= {\"lit\": \"line1\\u000aline2\\u000a\", \"fold\": \"a b\\u000ac\\u000a\", \"strip\": \"x\", \"keep\": "
     "\"y\\u000a\\u000a\", \"ind\": \"  deeper\\u000a\"}"},
    {"multi: this is\n  a plain\n  multiline\ndq: \"one\n  two\"\n",
     "= {\"multi\": \"this is a plain multiline\", \"dq\": \"one two\"}"},
    {"t: [!!str 123, !!int \"42\", !!int 0x10, !!float 1, !!float \"2.5\", !!null x, !!bool true, !!bool \"false\", "
     "!foo bar, ! 12, !!str, !<tag:yaml.org,2002:str> 7, !local 7]\n",
     "= {\"t\": [\"123\", 42, 16, f:1E+00, f:2.5E+00, null, true, false, \"bar\", \"12\", \"\", \"7\", 7]}"},
    {"bad: !!int abc\n", "! yaml: line 1: cannot decode !!int `abc`"},
    {"bad: !!bool 1\n", "! yaml: line 1: cannot decode !!bool `1`"},
    {"bad: !!float x\n", "! yaml: line 1: cannot decode !!float `x`"},
    {"bad: !!int 1.5\n", "! yaml: line 1: cannot decode !!int `1.5`"},
    {"ok: !!binary aGVsbG8=\nspaced: !!binary |\n  aGVs\n  bG8=\n", "= {\"ok\": \"hello\", \"spaced\": \"hello\"}"},
    {"bad: !!binary \"@@@\"\n", "! yaml: line 1: cannot decode !!binary `@@@`"},
    {"m: !!map {a: 1}\nq: !!seq [1]\nx: !!str {a: 1}\n", "= {\"m\": {\"a\": 1}, \"q\": [1], \"x\": {\"a\": 1}}"},
    {"base: &b {type: ss, udp: true}\np:\n  <<: *b\n  udp: false\n  name: p1\n",
     "= {\"base\": {\"type\": \"ss\", \"udp\": true}, \"p\": {\"type\": \"ss\", \"udp\": false, \"name\": \"p1\"}}"},
    {"p:\n  name: p1\n  <<: {name: other, extra: 1}\n", "= {\"p\": {\"name\": \"p1\", \"extra\": 1}}"},
    {"p:\n  <<: [{a: 1}, {a: 2, b: 2}]\n  c: 3\n", "= {\"p\": {\"a\": 1, \"b\": 2, \"c\": 3}}"},
    {"x: &x {a: 1}\ny: &y {b: 2}\np:\n  <<: [*x, *y]\n  <<: {c: 3}\n",
     "= {\"x\": {\"a\": 1}, \"y\": {\"b\": 2}, \"p\": {\"a\": 1, \"b\": 2, \"c\": 3}}"},
    {"p:\n  <<: 5\n", "! yaml: line 2: map merge requires map or sequence of maps as the value"},
    {"p:\n  <<: [1, 2]\n", "! yaml: line 2: map merge requires map or sequence of maps as the value"},
    {"p:\n  <<: ~\n", "! yaml: line 2: map merge requires map or sequence of maps as the value"},
    {"p:\n  '<<': {a: 1}\n", "= {\"p\": {\"<<\": {\"a\": 1}}}"},
    {"p:\n  !!str <<: {a: 1}\n", "= {\"p\": {\"<<\": {\"a\": 1}}}"},
    {"p: {<<: {a: 1}, b: 2}\n", "= {\"p\": {\"a\": 1, \"b\": 2}}"},
    {"p:\n  <<: {a: 1}\n  a: 2\n", "= {\"p\": {\"a\": 2}}"},
    {"a: 1\na: 2\n", "! yaml: line 2: mapping key \"a\" already defined at line 1"},
    {"a: {x: 1, x: 2}\n", "! yaml: line 1: mapping key \"x\" already defined at line 1"},
    {"- {k: 1, k: 1}\n", "! yaml: line 1: mapping key \"k\" already defined at line 1"},
    {"1: a\n\"1\": b\n1.0: c\ntrue: d\n~: e\n", "= {1: \"a\", \"1\": \"b\", f:1E+00: \"c\", true: \"d\", null: \"e\"}"},
    {"1: a\n01: b\n", "! yaml: line 2: mapping key \"1\" already defined at line 1"},
    {"? [1, 2]\n: x\n", "! yaml: line 1: invalid map key"},
    {"? {a: 1}\n: x\n", "! yaml: line 1: invalid map key"},
    {".nan: 1\n", "! yaml: line 1: invalid map key"},
    {"? complex key\n: value\n", "= {\"complex key\": \"value\"}"},
    {"a: &x [*x]\n", "! yaml: line 1: anchor refers to a node that contains it"},
    {"a: &x {k: *x}\n", "! yaml: line 1: anchor refers to a node that contains it"},
    {"a: &x 1\nb: &x [*x]\n", "! yaml: line 2: anchor refers to a node that contains it"},
    {"a: &x 1\nb: &x 2\nc: *x\n", "= {\"a\": 1, \"b\": 2, \"c\": 2}"},
    {"a: &a [1, 2]\nb: *a\nc: [*a, *a]\n", "= {\"a\": [1, 2], \"b\": [1, 2], \"c\": [[1, 2], [1, 2]]}"},
    {"&root {a: 1}\n", "= {\"a\": 1}"},
    {"%YAML 1.1\n---\na: 1\n", "= {\"a\": 1}"},
    {"%TAG !e! tag:example.com,2000:\n---\na: !e!x 1\n", "= {\"a\": 1}"},
    {"a: 1\r\nb: 2\r\n", "= {\"a\": 1, \"b\": 2}"},
    {"\xef"
     "\xbb"
     "\xbf"
     "a: 1\n",
     "= {\"a\": 1}"},
    {"a: caf\xc3"
     "\xa9"
     "\n\xe4"
     "\xb8"
     "\xad"
     ": \xe6"
     "\x96"
     "\x87"
     "\n",
     "= {\"a\": \"caf\xc3"
     "\xa9"
     "\", \"\xe4"
     "\xb8"
     "\xad"
     "\": \"\xe6"
     "\x96"
     "\x87"
     "\"}"},
    {"a:\n  - b: 1\n    c: 2\n  - d\n  -\n  - - e\n    - f\n",
     "= {\"a\": [{\"b\": 1, \"c\": 2}, \"d\", null, [\"e\", \"f\"]]}"},
    {"? a\n? b\n: 2\n", "= {\"a\": null, \"b\": 2}"},
    {"a:\nb:\n", "= {\"a\": null, \"b\": null}"},
    {"a: [ ]\nb: { }\nc: []\n", "= {\"a\": [], \"b\": {}, \"c\": []}"},
    {"[a, b: c, {d: e}]\n", "= [\"a\", {\"b\": \"c\"}, {\"d\": \"e\"}]"},
    {"a: 'multi\n  line'\n", "= {\"a\": \"multi line\"}"},
    {"- >-\n  folded\n  text\n- |\n\n  leading\n", "= [\"folded text\", \"\\u000aleading\\u000a\"]"},
    {"a: # comment\n  b\n", "= {\"a\": \"b\"}"},
    {"a: b # comment\n# end\n", "= {\"a\": \"b\"}"},
    {"a: \"#not\"\nb: x#y\n", "= {\"a\": \"#not\", \"b\": \"x#y\"}"},
    {"'quoted key': 1\n\"dq\\tkey\": 2\n", "= {\"quoted key\": 1, \"dq\\u0009key\": 2}"},
    {"a: 1\n...\n", "= {\"a\": 1}"},
    {"a: 1\n...\nb: 2\n", "= {\"a\": 1}"},
    {"- - - x\n", "= [[[\"x\"]]]"},
    {"a: &anc\n  b: 1\nc: *anc\n", "= {\"a\": {\"b\": 1}, \"c\": {\"b\": 1}}"},
    {"a: !!str &x 5\nb: *x\n", "= {\"a\": \"5\", \"b\": \"5\"}"},
    {"a: &x !!str 5\nb: *x\n", "= {\"a\": \"5\", \"b\": \"5\"}"},
    {"a: !!int\n", "! yaml: line 1: cannot decode !!int ``"},
    {"a: !!str\nb: !!null\n", "= {\"a\": \"\", \"b\": null}"},
    {"a: &e\nb: *e\n", "= {\"a\": null, \"b\": null}"},
    {"name: \"\\x00\"\n", "= {\"name\": \"\\u0000\"}"},
    {"a: 1 2 3\n", "= {\"a\": \"1 2 3\"}"},
    {"a: [1, [2, [3, [4]]]]\n", "= {\"a\": [1, [2, [3, [4]]]]}"},
    {"a: {b: {c: {d: e}}}\n", "= {\"a\": {\"b\": {\"c\": {\"d\": \"e\"}}}}"},
    {"- ? x\n  : y\n", "= [{\"x\": \"y\"}]"},
    {"a: !!timestamp 2001-12-14\n", "= {\"a\": \"2001-12-14\"}"},
    {"a: 2001-12-14\n", "= {\"a\": \"2001-12-14\"}"},
    // Read differently now: syntax errors in the new wording, and documents that were read
    // wrongly before (an open quote at the end, text after the top node, undefined tag
    // handles, bytes that are not UTF-8) are refused.
    // before: "! yaml: yaml-cpp: error at line 1, column 4: the referenced anchor is not defined"
    {"a: *nowhere\n", "! yaml: line 1, column 4: the referenced anchor is not defined"},
    // before: "! yaml: yaml-cpp: error at line 2, column 1: end of sequence flow not found"
    {"a: [1, 2\n", "! yaml: line 2, column 1: flow sequence without a closing bracket"},
    // before: "! yaml: yaml-cpp: error at line 2, column 1: end of map flow not found"
    {"a: {b: 1\n", "! yaml: line 2, column 1: missing comma in flow mapping"},
    // before: "= {\"a\": \"unterminated \"}"
    {"a: \"unterminated\n", "! yaml: line 1, column 5: double-quoted scalar without closing quote"},
    // before: "= {\"a\": \"x \"}"
    {"a: 'x\n", "! yaml: line 1, column 5: single-quoted scalar without closing quote"},
    // before: "! yaml: yaml-cpp: error at line 1, column 5: illegal map value"
    {"a: b: c\n", "! yaml: line 1, column 5: invalid nested block mapping on the same line"},
    // before: "! yaml: yaml-cpp: error at line 2, column 6: illegal map value"
    {"key: value\n  bad: indent\n", "! yaml: line 1, column 6: invalid multiline plain key"},
    // before: "= [\"a\"]"
    {"- a\nb: c\n", "! yaml: line 2, column 1: invalid scalar at the end of block sequence"},
    // before: "! yaml: yaml-cpp: error at line 2, column 1: end of map not found"
    {"a: 1\n- b\n", "! yaml: line 2, column 1: did not find expected key"},
    // before: "! yaml: yaml-cpp: error at line 1, column 7: illegal flow end"
    {"[1, 2]]\n", "! yaml: line 1, column 7: flow sequence with invalid extra closing bracket"},
    // before: "! yaml: yaml-cpp: error at line 1, column 7: illegal flow end"
    {"{a: 1}}\n", "! yaml: line 1, column 7: flow mapping with invalid extra closing brace"},
    // before: "! yaml: yaml-cpp: error at line 1, column 2: illegal block entry"
    {"\t- a\n", "! yaml: line 1, column 2: plain scalar cannot start with '-' followed by blank"},
    // before: "! yaml: yaml-cpp: error at line 2, column 2: illegal block entry"
    {"a:\n\t- b\n", "! yaml: line 2, column 1: tab character may not be used as indentation"},
    // before: "! yaml: yaml-cpp: error at line 3, column 2: end of map not found"
    {"a: |\n  x\n y\n", "! yaml: line 3, column 2: invalid value after mapping"},
    // before: "! yaml: yaml-cpp: error at line 2, column 1: repeated YAML directive"
    {"%YAML 1.2\n%YAML 1.2\n---\na\n", "! yaml: line 2, column 7: duplicate version directive"},
    // before: "= {\"a\": 1}"
    {"a: !x!y 1\n", "! yaml: line 1, column 4: undefined tag prefix"},
    // before: "! yaml: yaml-cpp: error at line 1, column 4: unknown token"
    {"a: @foo\n", "! yaml: line 1, column 4: plain scalar cannot start with '@'"},
    // before: "! yaml: yaml-cpp: error at line 1, column 4: unknown token"
    {"a: `x\n", "! yaml: line 1, column 4: plain scalar cannot start with '`'"},
    // before: "! yaml: yaml-cpp: error at line 2, column 3: illegal map value"
    {"a: b\n c: d\n", "! yaml: line 1, column 4: invalid multiline plain key"},
    // before: "! yaml: yaml-cpp: error at line 1, column 7: unknown escape character: q"
    {"a: \"\\q\"\n", "! yaml: line 1, column 5: invalid escape 'q' in double-quoted string"},
    // before: "! yaml: yaml-cpp: error at line 3, column 1: end of sequence flow not found"
    {"- [a, b\n- c\n", "! yaml: line 3, column 1: flow sequence without a closing bracket"},
    // before: "! yaml: yaml-cpp: error at line 2, column 1: end of map not found"
    {"\"a\": 1\n,\n", "! yaml: line 2, column 1: did not find expected key"},
    // before: "! yaml: yaml-cpp: error at line 2, column 4: illegal map value"
    {"a: 1\n  b: 2\n", "! yaml: line 1, column 4: invalid multiline plain key"},
    // before: "! yaml: yaml-cpp: error at line 3, column 2: end of map not found"
    {"a:\n  - 1\n - 2\n", "! yaml: line 3, column 2: wrong indendation in sequence while in mapping"},
    // before: "= {\"a\": \"\xff" "\xfe" "\"}"
    {"a: \xff"
     "\xfe"
     "\n",
     "= {\"a\": \"\xef\xbf\xbd\xef\xbf\xbd\"}"},
    // A run of quote escapes on one line, and bytes that are not UTF-8 inside quotes.
    {"a: 'x''''''''''''y'\nb: \"\xff\"\n", "= {\"a\": \"x''''''y\", \"b\": \"\xef\xbf\xbd\"}"},
    // Such runs across folded lines: one break is a space, two are a line feed.
    {"a: 'x''''''  \n  ''''y\n\n  ''''''z'\n", "= {\"a\": \"x''' ''y\\u000a'''z\"}"},
    // before: "! yaml: yaml-cpp: error at line 1, column 4: illegal block entry"
    {"a: -\n", "! yaml: line 1, column 4: block sequence on the same line as a mapping key"},
    // before: "! yaml: yaml-cpp: error at line 1, column 2: the referenced anchor is not defined"
    {"[*a]\n", "! yaml: line 1, column 2: the referenced anchor is not defined"},
    // before: "! yaml: yaml-cpp: error at line 9, column 4: illegal block entry"
    {"a: 0.\nb: -.5\nc: +12\nd: 0x\ne: 0b\nf: 08\ng: 0o8\nh: '+'\ni: -\nj: .\nk: 1e\nl: e3\n",
     "! yaml: line 9, column 4: block sequence on the same line as a mapping key"},
    // Block scalars read as the earlier reader read them: empty lines in folded text, an empty
    // scalar at the end, and a last line without a line break (clipped: no break to keep).
    {"a: >\n  a\n\n   b\n  c\nz: 1\n", "= {\"a\": \"a\\u000a\\u000a b\\u000ac\\u000a\", \"z\": 1}"},
    {"a: >\n  x\n\n\n  y\n   z\n\n  w\n", "= {\"a\": \"x\\u000a\\u000ay\\u000a z\\u000a\\u000aw\\u000a\"}"},
    {"a: |\n", "= {\"a\": \"\"}"},
    {"a: >\n", "= {\"a\": \"\"}"},
    {"a: |+\n", "= {\"a\": \"\"}"},
    {"- |\n", "= [\"\"]"},
    {"a: |\n  x\n  y", "= {\"a\": \"x\\u000ay\"}"},
    {"a: >+\n  x\n  y\n\n\nb: |-\n  z\n\n", "= {\"a\": \"x y\\u000a\\u000a\\u000a\", \"b\": \"z\"}"},
    {"- a: |1 # note\n    x\n  b: >2-\n     y\n", "= [{\"a\": \" x\\u000a\", \"b\": \" y\"}]"},
    {"a: |\r\n  x\r\n\r\n  y\r\n", "= {\"a\": \"x\\u000a\\u000ay\\u000a\"}"},
    {"a: |\r  x\r\r  y\rb: >-\r  p\r  q\r", "= {\"a\": \"x\\u000a\\u000ay\\u000a\", \"b\": \"p q\"}"},
    // A NUL would end the parser's input there and lose the rest of the document.
    // before: "! yaml: yaml-cpp: error at line 1, column 7: unknown escape character: y"
    {std::string("a: x\0y\nb: 2\n", 12), "! yaml: line 1, column 5: NUL character is not allowed"},
    // before: a NUL kept in the text
    {std::string("a: 1\nb: \"\xc3\xa9\0\"\n", 13), "! yaml: line 2, column 6: NUL character is not allowed"},
};

TEST(YamlReading, DocumentsReadAsRecorded) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.doc);
    EXPECT_EQ(ReadAs(r.doc), r.want);
  }
}

// Plain and double-quoted scalars on one line are taken from the document's own bytes: each
// reads as the parser's text did, and as yaml-cpp, an independent reader, reads it.
TEST(YamlReading, OneLineScalarsReadAsTheParserReadsThem) {
  const Row rows[] = {
      {"a: x#y # note\n", "= {\"a\": \"x#y\"}"},
      {"a: two  words   # note\n", "= {\"a\": \"two  words\"}"},
      {"a: \"x # y\"  # note\n", "= {\"a\": \"x # y\"}"},
      {"a: \"t\tb\"\n", "= {\"a\": \"t\\u0009b\"}"},
      {"a: \"\"\n\"k y\": 1\n", "= {\"a\": \"\", \"k y\": 1}"},
      {"a: x\r\nb: \"y\"\r\n", "= {\"a\": \"x\", \"b\": \"y\"}"},
      {"- {name: \"node-0001\", type: direct , udp: true}\n- [ a b ,c,  \"d\" ]\n",
       "= [{\"name\": \"node-0001\", \"type\": \"direct\", \"udp\": true}, [\"a b\", \"c\", \"d\"]]"},
      {"- DOMAIN-SUFFIX,s1.example.com,Proxy\n- IP-CIDR,10.0.0.0/24,DIRECT,no-resolve\n",
       "= [\"DOMAIN-SUFFIX,s1.example.com,Proxy\", \"IP-CIDR,10.0.0.0/24,DIRECT,no-resolve\"]"},
      {"a: \"one\\\"two\"\nb: \"x\\\n  y\"\n", "= {\"a\": \"one\\\"two\", \"b\": \"xy\"}"},
      {"a: plain\n  folded\n", "= {\"a\": \"plain folded\"}"},
      {"k: 0x1F\nq: \"0x1F\"\n", "= {\"k\": 31, \"q\": \"0x1F\"}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.doc);
    EXPECT_EQ(ReadAs(r.doc), r.want);
    auto ours = ParseYaml(r.doc);
    auto theirs = FromYaml(YAML::Load(r.doc));
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(*ours, *theirs);
  }
}

// An empty text reads as null whether or not storage stands behind it.
TEST(YamlReading, AnEmptyTextWithoutStorageIsNull) {
  auto v = ParseYaml(std::string_view{});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->IsNull());
}

// Nesting is bounded at kMaxDepth levels whether written as flow or block collections, and the
// error names the line of the first collection too deep.
TEST(YamlReading, NestingBoundIsTheDocumentedDepth) {
  auto flow = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto block = [](int depth) {
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += std::string(i, ' ') + "k:\n";
    return doc;
  };
  EXPECT_TRUE(ParseYaml(flow(kMaxDepth)));
  EXPECT_TRUE(ParseYaml(block(kMaxDepth)));
  const std::string too_deep = fmt::format("document nests too deeply (nesting deeper than {} levels)", kMaxDepth);
  auto f = ParseYaml(flow(kMaxDepth + 1));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "yaml: line 1: " + too_deep);
  auto b = ParseYaml(block(kMaxDepth + 1));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), fmt::format("yaml: line {}: {}", kMaxDepth + 1, too_deep));
}

// The classic alias bomb: ten levels of ten aliases each, a billion nodes once expanded, is
// refused where the expansion crosses the bound, and the text of the document is small.
TEST(YamlReading, AliasBombIsRefusedAtTheBound) {
  std::string doc = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    doc +=
        fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  }
  auto v = ParseYaml(doc);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "yaml: line 7: document expands to too many nodes (excessive aliasing)");
  // An alias of a deep list placed deep down nests deeper than the text does.
  const std::string half = std::string(300, '[') + std::string(300, ']');
  auto deep = ParseYaml("d: &d " + half + "\ne: " + std::string(300, '[') + "*d" + std::string(300, ']') + "\n");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "yaml: line 2: document nests too deeply (nesting deeper than 512 levels)");
}

}  // namespace
}  // namespace zelk::structure
