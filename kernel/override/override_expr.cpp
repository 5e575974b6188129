#include "kernel/override/override_expr.h"

#include <fmt/format.h>

#include "kernel/override/lexer.h"
#include "kernel/override/limits.h"
#include "kernel/override/parser.h"
#include "kernel/override/statements.h"
#include "kernel/override/value.h"

namespace zelk::override {

Result<OverrideExpr> NewOverrideExpr(std::string_view text) {
  auto tokens = lexOverrideExpr(text);
  if (!tokens) return std::unexpected<Error>(tokens.error());
  overrideExprParser parser(std::move(*tokens));
  auto statements = parser.parse();
  if (!statements) return std::unexpected<Error>(statements.error());
  OverrideExpr expr;
  expr.source_ = std::string(text);
  expr.statements_ = std::make_shared<const std::vector<overrideStatement>>(std::move(*statements));
  return expr;
}

const std::vector<overrideStatement>& OverrideExpr::Statements() const {
  static const std::vector<overrideStatement> kNone;
  return statements_ ? *statements_ : kNone;
}

Result<void> OverrideExpr::UnmarshalText(std::string_view text) {
  auto expr = NewOverrideExpr(text);
  if (!expr) return std::unexpected<Error>(expr.error());
  *this = std::move(*expr);
  return {};
}

Result<void> OverrideExpr::Apply(structure::Value& entry) const {
  if (overrideMapping(entry) == nullptr) {
    return Failf("override-expr applies to a mapping, got {}", overrideType(entry));
  }
  // One budget for the whole expression, so a long text cannot multiply it by its statements.
  overrideEvalScope scope;
  for (const overrideStatement& st : Statements()) {
    if (auto ok = applyOverrideStatement(st, entry); !ok) return ok;
  }
  // Statements build shared values cheaply (".a = . | .b = . | ..." doubles the entry each
  // time); the entry handed back is bounded as if it were written out.
  return chargeOverrideTree(entry);
}

Result<void> OverrideExpr::Apply(structure::Map& entry) const {
  structure::Value v(std::move(entry));
  auto ok = Apply(v);
  entry = v.AsMap();
  return ok;
}

}  // namespace zelk::override
