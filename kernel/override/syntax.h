// The syntax tree of override expressions: tokens, paths, value expressions and statements.
// The parser builds it once per expression text; evaluation only reads it, so one tree may
// serve any number of entries and threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kernel/common/structure/value.h"

namespace zelk::override {

// In this order; the five assignment operators and the six comparisons are consecutive.
enum class overrideTokenKind : std::uint8_t {
  kEnd,
  kDot,
  kIdentifier,
  kString,
  kNumber,
  kLeftParen,
  kRightParen,
  kLeftBracket,
  kRightBracket,
  kLeftBrace,
  kRightBrace,
  kComma,
  kSemicolon,
  kColon,
  kPipe,
  kAssign,
  kUpdateAssign,
  kAddAssign,
  kSubtractAssign,
  kMultiplyAssign,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kAlternative,
  kEqual,
  kNotEqual,
  kLess,
  kLessEqual,
  kGreater,
  kGreaterEqual,
};

inline bool isOverrideAssignOperator(overrideTokenKind k) {
  return k >= overrideTokenKind::kAssign && k <= overrideTokenKind::kMultiplyAssign;
}
inline bool isOverrideComparison(overrideTokenKind k) {
  return k >= overrideTokenKind::kEqual && k <= overrideTokenKind::kGreaterEqual;
}
// "=", "|=", "+=", "-=" or "*=".
std::string_view overrideAssignOperatorText(overrideTokenKind k);

struct overrideToken {
  overrideTokenKind kind = overrideTokenKind::kEnd;
  std::string text;     // a string's raw characters between the quotes
  std::size_t pos = 0;  // byte offset of the first character (a string's opening quote)
};

enum overridePathKind : std::uint8_t {
  overridePathField = 0,
  overridePathIndex = 1,
  overridePathIterate = 2,
};

struct overridePathSegment {
  overridePathKind kind = overridePathField;
  std::string key;
  std::int64_t index = 0;
};

// No segments: the entry itself (".").
struct overridePath {
  std::vector<overridePathSegment> segments;
  bool IsRoot() const { return segments.empty(); }
  // ".a.b[0][]": keys unquoted, a dot before every field after the first segment.
  std::string String() const;
};

struct overrideValueExprNode;
using overrideValueExpr = std::shared_ptr<const overrideValueExprNode>;

struct overridePipelineExpr {
  std::vector<overrideValueExpr> stages;
};
struct overrideUnionExpr {
  std::vector<overrideValueExpr> values;
};
struct overrideBinaryExpr {
  std::string op;  // as written: "or", "and", "//", "==", ..., "%"
  overrideValueExpr left;
  overrideValueExpr right;
};
struct overrideFunctionExpr {
  std::string name;
  std::vector<overrideValueExpr> args;
};
struct overrideStreamFunctionExpr {
  std::string name;
  std::vector<overrideValueExpr> args;
};
struct overridePathExpr {
  overridePath path;
};
// null, a boolean, a signed 64-bit integer, a 64-bit real or a text.
struct overrideLiteralExpr {
  structure::Value value;
};
struct overrideStringPart {
  std::string literal;
  overrideValueExpr expression;  // null for a literal part
};
struct overrideStringExpr {
  std::vector<overrideStringPart> parts;
};
struct overrideArrayExpr {
  std::vector<overrideValueExpr> values;
};
struct overrideMapEntry {
  std::string key;
  overrideValueExpr value;
};
struct overrideMapExpr {
  std::vector<overrideMapEntry> entries;  // as written, duplicates included
};
struct overrideValueUpdateExpr {
  overridePath path;
  overrideTokenKind op = overrideTokenKind::kAssign;
  overrideValueExpr value;
};

struct overrideValueExprNode {
  std::variant<overridePipelineExpr, overrideUnionExpr, overrideBinaryExpr, overrideFunctionExpr,
               overrideStreamFunctionExpr, overridePathExpr, overrideLiteralExpr, overrideStringExpr, overrideArrayExpr,
               overrideMapExpr, overrideValueUpdateExpr>
      node;
};

template <class T>
overrideValueExpr makeOverrideExpr(T node) {
  return std::make_shared<const overrideValueExprNode>(overrideValueExprNode{std::move(node)});
}

// A path stage (path set) or a condition stage written with select (condition set).
struct overrideTargetStage {
  std::shared_ptr<const overridePath> path;
  overrideValueExpr condition;
};
struct overrideAssignmentTarget {
  std::vector<overrideTargetStage> stages;  // at least one path stage
};

struct overrideAssignStatement {
  overridePath path;  // used when there is no target
  std::shared_ptr<const overrideAssignmentTarget> target;
  overrideTokenKind op = overrideTokenKind::kAssign;
  overrideValueExpr value;
};
struct overrideDeleteStatement {
  std::vector<overridePath> paths;  // none of them the root
};
struct overrideFilterStatement {
  overrideValueExpr expression;
};
using overrideStatement = std::variant<overrideAssignStatement, overrideDeleteStatement, overrideFilterStatement>;

}  // namespace zelk::override
