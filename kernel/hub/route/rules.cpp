/*
 * Lists the tunnel's rules as JSON and switches single rules on or off by position. The index in
 * the GET reply is the key that the PATCH body uses, so it holds only as long as the rule list is
 * not replaced in between. Counters and the disabled flag belong to RuleWrapper; a rule without
 * that wrapper is listed without "extra" and is left alone by a PATCH.
 */
#include <charconv>

#include <nlohmann/json.hpp>

#include "kernel/api/rule.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {

namespace {

web::Task<void> getRules(web::ExchangePtr ex) {
  auto rules = tunnel::Default()->Rules();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (rules) {
    for (size_t i = 0; i < rules->size(); ++i) {
      api::RulePtr rule = (*rules)[i];
      nlohmann::ordered_json j;
      j["index"] = i;
      j["type"] = api::String(rule->RuleType());
      j["payload"] = rule->Payload();
      j["proxy"] = rule->Adapter();
      // Stays -1 unless the rule turns out to be a group below.
      j["size"] = -1;
      if (auto* wrapper = dynamic_cast<const api::RuleWrapper*>(rule.get())) {
        nlohmann::ordered_json extra;
        extra["disabled"] = wrapper->IsDisabled();
        extra["hitCount"] = wrapper->HitCount();
        extra["hitAt"] = api::FormatRFC3339(wrapper->HitAt());
        extra["missCount"] = wrapper->MissCount();
        extra["missAt"] = api::FormatRFC3339(wrapper->MissAt());
        j["extra"] = std::move(extra);
        // The group check below has to see the inner rule, as the wrapper would hide a rule group
        // and leave its size at -1.
        rule = wrapper->Unwrap();
      }
      if (auto* group = dynamic_cast<const api::RuleGroup*>(rule.get())) {
        j["size"] = group->GetRecodeSize();
      }
      list.push_back(std::move(j));
    }
  }
  nlohmann::ordered_json out;
  out["rules"] = std::move(list);
  web::RenderJSON(*ex->w, 200, out);
  co_return;
}

web::Task<void> disableRules(web::ExchangePtr ex) {
  auto body = web::DecodeJSON(ex->req);
  if (!body || !body->is_object()) {
    web::RenderError(*ex->w, 400, web::ErrBadRequest());
    co_return;
  }
  // Every key must be a position and every value a flag, as the body's type says.
  std::vector<std::pair<int64_t, bool>> changes;
  // Changes are collected first and applied after the loop, so a bad last entry gives 400 with no
  // rule touched.
  for (const auto& [key, value] : body->items()) {
    int64_t index = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
    // The whole key must be a number, so "1a" and an empty key are refused; a negative one passes
    // here and is skipped below.
    if (ec != std::errc() || end != key.data() + key.size() || !value.is_boolean()) {
      web::RenderError(*ex->w, 400, web::ErrBadRequest());
      co_return;
    }
    changes.emplace_back(index, value.get<bool>());
  }
  auto rules = tunnel::Default()->Rules();
  for (const auto& [index, disabled] : changes) {
    // A position outside the list is skipped without an error: with two rules, {"0": true, "7":
    // true} disables rule 0 and still answers 204.
    if (!rules || index < 0 || static_cast<size_t>(index) >= rules->size()) continue;
    if (auto* wrapper = dynamic_cast<api::RuleWrapper*>((*rules)[index].get())) {
      wrapper->SetDisabled(disabled);
    }
  }
  web::NoContent(*ex->w);
}

}  // namespace

void ruleRouter(web::Router& r) {
  r.Get("/", getRules);
  r.Patch("/disable", disableRules);
}

}  // namespace zelk::route
