// The support side of the tests' own panel, for either kind: the knowledge base (articles by
// category, one article's body) as each kind serves it. It answers while the test panel holds
// its lock; the tests change its records as they go.
#pragma once

#include <optional>
#include <string>

#include "app/common/error/error.h"
#include "app/http/test_server.h"

namespace zelk::app::testing {

class SupportDesk {
 public:
  // Articles: id, category, title, body, updated_at (Unix seconds).
  ui::Json articles = ui::Json::parse(
      R"([{"id":1,"category":"Start","title":"First steps","body":"<p>Hello</p>","updated_at":1700000000},)"
      R"({"id":2,"category":"Start","title":"Second steps","body":"# Two","updated_at":1700000100},)"
      R"({"id":3,"category":"Billing","title":"Paying","body":"plain","updated_at":1700000200}])");

  // The answer to a support path, none for any other path. `authorized`: the request carries
  // the session's token.
  std::optional<std::string> Answer(bool ppanel, const std::string& target, bool authorized) const {
    if (!ppanel && target.starts_with("/api/v1/user/knowledge/fetch?")) {
      if (!authorized) return TestHttpServer::Reply(403, R"({"message":"未登录"})");
      const std::string id = Query(target, "id");
      if (id.empty()) return TestHttpServer::Reply(200, ui::Json{{"data", V2List()}}.dump());
      const ui::Json* a = Article(id);
      if (!a) return TestHttpServer::Reply(200, R"({"message":"文章不存在"})");
      ui::Json data = *a;
      data["language"] = Query(target, "language");
      return TestHttpServer::Reply(200, ui::Json{{"data", data}}.dump());
    }
    if (ppanel && (target == "/v1/public/document/list" || target.starts_with("/v1/public/document/detail?"))) {
      if (!authorized) return TestHttpServer::Reply(401, R"({"code":401,"msg":"Unauthorized"})");
      if (target == "/v1/public/document/list") {
        ui::Json rows = ui::Json::array();
        for (const auto& a : articles) {
          rows.push_back({{"id", a["id"]}, {"title", a["title"]}, {"tags", {a["category"]}}, {"show", true}, {"updated_at", a["updated_at"]}});
        }
        return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", {{"list", rows}, {"total", rows.size()}}}}.dump());
      }
      const ui::Json* a = Article(Query(target, "id"));
      if (!a) return TestHttpServer::Reply(200, R"({"code":404,"msg":"not found"})");
      ui::Json row{{"id", (*a)["id"]}, {"title", (*a)["title"]}, {"content", (*a)["body"]}, {"tags", {(*a)["category"]}},
                   {"show", true}, {"updated_at", (*a)["updated_at"]}};
      return TestHttpServer::Reply(200, ui::Json{{"code", 200}, {"data", row}}.dump());
    }
    return std::nullopt;
  }

 private:
  static std::string Query(const std::string& target, const std::string& key) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return "";
    std::string rest = target.substr(q + 1);
    size_t start = 0;
    while (start < rest.size()) {
      size_t end = rest.find('&', start);
      const std::string pair = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return "";
  }
  const ui::Json* Article(const std::string& id) const {
    for (const auto& a : articles) {
      if (std::to_string(a.value("id", int64_t{0})) == id) return &a;
    }
    return nullptr;
  }
  ui::Json V2List() const {
    ui::Json out = ui::Json::object();
    for (const auto& a : articles) {
      const std::string category = a.value("category", std::string());
      if (!out.contains(category)) out[category] = ui::Json::array();
      out[category].push_back({{"id", a["id"]}, {"category", category}, {"title", a["title"]}, {"updated_at", a["updated_at"]}});
    }
    return out;
  }
};

}  // namespace zelk::app::testing
